// DNS-over-HTTPS to DNS over TCP, for nginx's stream module (njs 0.7.9 and
// later). The http server block of a DNS-over-HTTPS site proxies
// "/dns-query" to a loopback stream server that runs filter_doh_request
// as its js_filter: each HTTP request (POST with an application/dns-message
// body, or GET with ?dns=<base64url>) goes to the site's DNS servers as one
// length-prefixed DNS message, and each DNS answer goes back to the client
// as an HTTP/1.1 200 response. The js_set values name the last question
// ($dns_qname) and the answer code of the last response ($dns_response).

var MAX_MESSAGE = 65535;
var RCODES = ['NOERROR', 'FORMERR', 'SERVFAIL', 'NXDOMAIN', 'NOTIMP', 'REFUSED'];

// One VM clone per stream session: these hold that session's state.
var last_qname = '';
var last_response = '';

function question_name(msg) {
    if (msg.length < 13) {
        return '';
    }
    var labels = [];
    var pos = 12;
    while (pos < msg.length) {
        var len = msg[pos];
        if (len === 0) {
            return labels.join('.');
        }
        if (len > 63 || pos + 1 + len > msg.length) {
            return '';
        }
        var label = '';
        for (var i = pos + 1; i <= pos + len; i++) {
            label += String.fromCharCode(msg[i]);
        }
        labels.push(label);
        pos += 1 + len;
    }
    return '';
}

function http_reply(status, text, body) {
    var head = 'HTTP/1.1 ' + status + ' ' + text + '\r\n';
    if (body) {
        head += 'Content-Type: application/dns-message\r\n';
        head += 'Cache-Control: no-store\r\n';
        head += 'Content-Length: ' + body.length + '\r\n\r\n';
        return Buffer.concat([Buffer.from(head), body]);
    }
    head += 'Content-Length: 0\r\nConnection: close\r\n\r\n';
    return Buffer.from(head);
}

function header_value(lines, name) {
    for (var i = 1; i < lines.length; i++) {
        var colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].slice(0, colon).trim().toLowerCase() === name) {
            return lines[i].slice(colon + 1).trim();
        }
    }
    return null;
}

function query_param(target, name) {
    var q = target.indexOf('?');
    if (q < 0) {
        return null;
    }
    var pairs = target.slice(q + 1).split('&');
    for (var i = 0; i < pairs.length; i++) {
        var eq = pairs[i].indexOf('=');
        if (eq > 0 && pairs[i].slice(0, eq) === name) {
            return pairs[i].slice(eq + 1);
        }
    }
    return null;
}

// Takes one whole HTTP request off the front of `buf`:
// {used: bytes taken, query: DNS message} or {used, error: [status, text]};
// null while the request is incomplete.
function next_request(buf) {
    var end = buf.indexOf('\r\n\r\n');
    if (end < 0) {
        return buf.length > 16384 ? {used: buf.length, error: [431, 'Request Header Fields Too Large']} : null;
    }
    var lines = buf.slice(0, end).toString().split('\r\n');
    var request = lines[0].split(' ');
    var used = end + 4;
    if (request.length !== 3) {
        return {used: buf.length, error: [400, 'Bad Request']};
    }
    var method = request[0];
    if (method === 'GET') {
        var dns = query_param(request[1], 'dns');
        if (dns === null || dns.length === 0) {
            return {used: used, error: [400, 'Bad Request']};
        }
        return {used: used, query: Buffer.from(dns, 'base64url')};
    }
    if (method !== 'POST') {
        return {used: used, error: [405, 'Method Not Allowed']};
    }
    var length = parseInt(header_value(lines, 'content-length'), 10);
    if (!(length > 0) || length > MAX_MESSAGE) {
        return {used: buf.length, error: [400, 'Bad Request']};
    }
    if (buf.length < used + length) {
        return null;
    }
    return {used: used + length, query: buf.slice(used, used + length)};
}

function filter_doh_request(s) {
    var request_buf = Buffer.alloc(0);
    var answer_buf = Buffer.alloc(0);

    s.on('upstream', function(data, flags) {
        request_buf = Buffer.concat([request_buf, data]);
        var out = [];
        var r;
        while ((r = next_request(request_buf)) !== null) {
            request_buf = request_buf.slice(r.used);
            if (r.error) {
                s.sendDownstream(http_reply(r.error[0], r.error[1], null), {last: true});
                request_buf = Buffer.alloc(0);
                break;
            }
            if (r.query.length < 12 || r.query.length > MAX_MESSAGE) {
                s.sendDownstream(http_reply(400, 'Bad Request', null), {last: true});
                request_buf = Buffer.alloc(0);
                break;
            }
            last_qname = question_name(r.query);
            var prefix = Buffer.alloc(2);
            prefix.writeUInt16BE(r.query.length, 0);
            out.push(prefix, r.query);
        }
        if (out.length > 0 || flags.last) {
            s.send(Buffer.concat(out), flags);
        }
    });

    s.on('downstream', function(data, flags) {
        answer_buf = Buffer.concat([answer_buf, data]);
        var out = [];
        while (answer_buf.length >= 2) {
            var length = answer_buf.readUInt16BE(0);
            if (answer_buf.length < 2 + length) {
                break;
            }
            var answer = answer_buf.slice(2, 2 + length);
            answer_buf = answer_buf.slice(2 + length);
            if (answer.length >= 4) {
                var rcode = answer[3] & 0x0f;
                last_response = rcode < RCODES.length ? RCODES[rcode] : String(rcode);
            }
            out.push(http_reply(200, 'OK', answer));
        }
        if (out.length > 0 || flags.last) {
            s.send(Buffer.concat(out), flags);
        }
    });
}

function get_qname(s) {
    return last_qname;
}

function get_response(s) {
    return last_response;
}

export default {filter_doh_request, get_qname, get_response};
