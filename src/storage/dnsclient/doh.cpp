/*
 * Asks a DNS resolver over HTTPS for the A record of a name and returns the address as text.
 * DOHQuery first settles its parameters in a fixed order, then connects to the resolver by address
 * while passing its name separately. The query bytes come from PackQuery and travel either as
 * base64url in a GET URL or raw in a POST body. A reply with status 200 goes through Unpack to
 * parseDNSAnswer; any other status becomes an error that carries the response headers.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/dnsclient/dnsclient.h"
#include "storage/dnsclient/resolver.h"
#include "storage/httpclient/client.h"
#include "storage/ipclass/ipclass.h"

namespace dnsclient {

namespace {

// Encodes with the URL alphabet and without padding, as the dns= parameter needs. 29 bytes give 40
// characters ending in one '=', so 39 remain.
std::string Base64Url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte that
  // EVP_EncodeBlock writes at the end; the resize below drops that byte again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A stored value that is empty counts as not set, so the fallback applies then too.
std::string Setting(std::string_view key, std::string_view fallback) {
  std::string v = sockets::GET_INFO_STR(key);
  return v.empty() ? std::string(fallback) : v;
}

using futils::Join;

}  // namespace

// Each call makes a new message with its own random id, so two calls for the same name give
// different bytes.
futils::Result<std::string> dOhPack(const DOHQueryParams& params) {
  return PackQuery(params.Query);
}

futils::Result<std::string> dOhBuilder(const DOHQueryParams& params) {
  auto packed = dOhPack(params);
  if (!packed) return packed.error();
  return Base64Url(*packed);
}

// Returns the address of the first A record and stops there. Records before it are printed to
// stdout, those after it are not looked at. An answer without an A record gives an empty string,
// which DOHQuery passes on as success.
std::string parseDNSAnswer(const Message& message) {
  for (const Record& r : message.answers) {
    std::string line;
    switch (r.type) {
      case kTypeA:
        rplog::Debug("A record: {} -> {}", r.name, r.address);
        return r.address;
      case kTypeTXT: {
        std::string list;
        // Joins the strings of one TXT record with single spaces: "a" and "b" become "a b".
        for (const auto& t : r.texts) list += (list.empty() ? "" : " ") + t;
        line = fmt::format("TXT record: {} -> [{}]\n", r.name, list);
        break;
      }
      case kTypeCNAME:
        line = fmt::format("CNAME record: {} -> {}\n", r.name, r.target);
        break;
      case kTypePTR:
        line = fmt::format("PTR record: {} -> {}\n", r.name, r.target);
        break;
      case kTypeAAAA:
        line = fmt::format("AAAA record: {} -> {}\n", r.name, r.address);
        break;
      case kTypeMX:
        line = fmt::format("MX record: {} -> {} (Priority: {})\n", r.name, r.target, r.preference);
        break;
      case kTypeSRV:
        line = fmt::format("SRV record: {} -> {}:{} (Priority: {}, Weight: {})\n", r.name, r.target,
                           r.port, r.priority, r.weight);
        break;
      default:
        line = fmt::format("Unknown record type: {}\n", HeaderString(r));
        break;
    }
    // Written by length because TXT strings are raw bytes and may contain zero bytes.
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return {};
}

// Takes the parameters by value, since the steps below rewrite them; the caller can use the same
// object for another query.
futils::Result<std::string> DOHQuery(DOHQueryParams p) {
  if (p.TimeOut == 0) p.TimeOut = 5;
  // Must come before the comparison with the public address, so that an address given as Domain is
  // recognised there as well.
  if (ipclass::IsIPAddress(p.Domain)) {
    p.IP = p.Domain;
    p.Domain.clear();
  }
  const std::string public_ip = Setting(kPublicDoHAddressKey, kPublicDoHAddressDefault);
  if (p.IP == public_ip) {
    rplog::Debug("Using POST for {}", p.IP);
    // With IP emptied, the lookup further down has to resolve the host name just set, so the
    // configured address serves only to select this mode.
    p.Domain = Setting(kPublicDoHHostKey, kPublicDoHHostDefault);
    p.IP.clear();
    p.Post = true;
  }
  if (p.RBL) {
    rplog::Debug("DOHQuery: [{}] RBL METHOD", p.Query);
    if (!ipclass::IsIPAddress(p.Query)) return futils::Fail("Not an IP address: " + p.Query);
    p.Query = fmt::format("{}.{}", ReverseIP(p.Query), p.Domain);
  } else {
    rplog::Debug("DOHQuery: [{}] RBL METHOD [FALSE]", p.Query);
  }
  // An empty path and a lone "/" both get the default.
  if (p.Path.size() < 2) p.Path = "/dns-query";
  if (!p.Path.starts_with('/')) p.Path = "/" + p.Path;

  // Limits the lookup only; the HTTP request later gets the full TimeOut for itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(p.TimeOut);
  if (!ipclass::IsIPAddress(p.IP)) {
    rplog::Debug("DOHQuery: LookupIP({})", p.Domain);
    auto found = LookupIP(p.Domain, deadline);
    if (!found) {
      return futils::Fail(
          fmt::format("failed to lookup IP addresses for {} {}", p.Domain, found.error().text()));
    }
    for (const std::string& a : *found) {
      if (ipclass::IsIPAddress(a)) {
        p.IP = a;
        rplog::Debug("DOHQuery: LookupIP({}) == [{}]", p.Domain, p.IP);
        break;
      }
    }
  }
  rplog::Debug("DOHQuery IP:{} Domain:{} -> {} Using TimeOut: {}s", p.IP, p.Domain, p.Query,
               p.TimeOut);

  // A bare IPv6 address is no URL host.
  const std::string host =
      p.IP.find(':') != std::string::npos && !p.IP.starts_with('[') ? "[" + p.IP + "]" : p.IP;
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  // Built in both modes for the log, but its error counts only for GET. POST packs again, so the
  // id in its body differs from the logged one.
  auto encoded = dOhBuilder(p);
  rplog::Debug("DOH Packed: {}", encoded ? *encoded : std::string());
  if (p.Post) {
    method = "POST";
    url = fmt::format("https://{}{}", host, p.Path);
    auto packed = dOhPack(p);
    if (!packed) return futils::Fail("dOhPack: " + packed.error().text());
    body = std::move(*packed);
  } else {
    if (!encoded) return futils::Fail("Failed to pack DNS message: " + encoded.error().text());
    url = fmt::format("https://{}{}?dns={}", host, p.Path, *encoded);
  }
  rplog::Debug("URL: {} {}", method, url);

  auto request = httpclient::NewRequest(method, url);
  if (!request) return futils::Fail("NewRequest: " + request.error().text());
  request->body = std::move(body);
  request->headers = {{"Accept", "application/dns-message"},
                      {"Content-Type", "application/dns-message"}};
  // The Host names the resolver in TLS too, so its certificate is checked
  // against the name rather than the address.
  request->host = p.Domain;

  httpclient::ProxySettings settings = httpclient::LoadProxySettings();
  settings.TimeOut = p.TimeOut;
  settings.ExactTimeOut = true;
  auto client = httpclient::InitClient(settings);
  // The prefixes here and on the failed request are literal text, and the tests compare the second
  // one.
  if (!client) return futils::Fail("Line.104 " + client.error().text());
  auto response = client->Do(*request);
  if (!response) return futils::Fail("Line.113 " + response.error().text());

  // Kept as well as logged, because both error texts below append them.
  std::vector<std::string> header_lines;
  for (const auto& h : response->headers) {
    header_lines.push_back(fmt::format("Header: {}: {}", h.Key, h.Value));
    rplog::Debug("{}", header_lines.back());
  }
  if (response->read_error) {
    return futils::Fail(response->read_error->text() + "\n" + Join(header_lines));
  }
  if (response->code == 200) {
    auto message = Unpack(response->body);
    if (!message) return futils::Fail("failed to unpack DNS message: " + message.error().text());
    return parseDNSAnswer(*message);
  }
  std::string status = response->StatusLine();
  const std::string code = std::to_string(response->code);
  // Removes the leading code so it is not given twice: "503 Service Unavailable" becomes "Service
  // Unavailable" after the number.
  if (status.starts_with(code)) status = std::string(futils::Trim(status.substr(code.size())));
  return futils::Fail(fmt::format("HTTP Error: bind[{}] {} - {}\n{}\n{}", settings.BindInterface,
                                  response->code, status, url, Join(header_lines)));
}

}  // namespace dnsclient
