/*
 * Turns the stored listen ports of one site into entries of its record and works out whether the
 * site speaks TLS. IfFrontEndSSL queries by site ID and hands the rows to read_port, which decodes
 * the options column, applies the port rules and updates the count and the TLS flag of a copy. The
 * certificate name is looked at last, once the rows are in. The point of failure decides what
 * comes back: the input record if the query fails, the copy with the rows read so far if a row is
 * bad.
 */
#include "tls/Certificates/Certificates.h"

#include <sqlite3.h>

#include <map>
#include <string>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/rows.h"

namespace Certificates {

namespace {

// read_port takes the columns by position: 0 port, 1 options, 2 interface.
constexpr std::string_view kQuery =
    "SELECT port,options,interface FROM stream_ports WHERE serviceid=?";

// The integer of a map entry; a missing key reads 0.
std::int64_t Flag(const std::map<std::string, std::string>& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? 0 : futils::StrToInt(it->second);
}

}  // namespace

NginxStructs::NginxSingleMainConf IfFrontEndSSL(NginxStructs::DbHandle db,
                                                NginxStructs::NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t kelvo = sockets::GET_INFO_INT("KelvoClientType");
  if (!db) {
    auto opened = SqliteConns::NginxConnectRO();
    if (!opened) {
      rplog::Error("{}:{} {}", kQuery, tag, opened.error().text());
      return site;
    }
    db = *opened;
  }
  auto st = dbpool::Query(*db, kQuery, site.ID);
  if (!st) {
    rplog::Error("{}:{} {}", kQuery, tag, st.error().text());
    return site;
  }
  // Rows go into a copy so that a failing first step can still hand back site untouched.
  auto out = site;
  if (!out.ListentPorts) out.ListentPorts.emplace();
  auto read_port = [&](dbpool::Statement& row) -> futils::Result<> {
    if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) {
      return futils::Fail("sql: Scan error: converting NULL is unsupported");
    }
    NginxStructs::NginxPorts port;
    if (row.ColumnType(0) == SQLITE_INTEGER) {
      port.Port = row.Int64(0);
    } else {
      // A port stored as text must still be a whole number.
      const std::string text = row.Text(0);
      // The number printed back must equal the text: "0443" has a leading zero that std::to_string
      // does not write, so that row is refused.
      const std::int64_t value = futils::StrToInt64(text);
      if (std::to_string(value) != text) {
        return futils::Fail("sql: Scan error on column index 0, name \"port\": invalid syntax");
      }
      port.Port = value;
    }
    port.Options = row.Text(1);
    if (kelvo == 0) port.Interface = row.Text(2);

    const std::string decoded = futils::Base64Decode(port.Options).value_or("");
    const auto options = futils::UnserializeMap1(decoded);
    port.Ssl = Flag(options, "ssl");
    port.Http2 = Flag(options, "http2");
    port.Udp = Flag(options, "udp");
    port.Spdy = Flag(options, "spdy");
    port.Proxy_protocol = Flag(options, "proxy_protocol");

    // The order matters: TLS is settled first, then HTTP/2, then SPDY. Port 80 with ssl, http2 and
    // spdy set loses ssl, then http2, and so keeps spdy.
    if (port.Port == 80) port.Ssl = 0;
    if (port.Port == 443) port.Ssl = 1;
    if (port.Ssl == 0) port.Http2 = 0;
    if (port.Http2 == 1) port.Spdy = 0;
    rplog::Debug("{} listen_ports {} SSL:{} HTTP/2{}", tag, port.Port, port.Ssl, port.Http2);
    if (port.Ssl == 1) {
      ++out.CountOfSSLPort;
      out.IsFrontendSSL = true;
      rplog::Debug("{} IsFrontendSSL == TRUE Count Of SSL Port={}", tag, out.CountOfSSLPort);
    }
    out.ListentPorts->push_back(std::move(port));
    return {};
  };
  bool query_failed = false;
  auto read = dbpool::ForEachRow(*st, tag + ":", read_port, dbpool::QueryErrors::kFirstStep,
                                 [&](const futils::Error& e) {
                                   rplog::Error("{}:{} {}", kQuery, tag, e.text());
                                   query_failed = true;
                                 });
  // The error callback marks a failed query; a row refused by read_port shows up in read instead
  // and leaves before the name check.
  if (query_failed) return site;
  if (!read) return out;
  if (out.Ssl_certificate.size() < 3) {
    out.IsFrontendSSL = false;
    rplog::Debug("{} IsFrontendSSL == FALSE", tag);
  }
  return out;
}

}  // namespace Certificates
