// buildLuaActiveHealthCheck: the balancer_by_lua_block that picks a healthy
// server of a pool from the state the active health-check program publishes.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"

namespace Backends {

namespace {

// Collects the statements of the block in order. Each << adds one whole line, so a statement
// passed in must carry its own tabs and no line break at its end.
class Lines {
 public:
  Lines& operator<<(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }
  // Line breaks go only between entries: "a" and "b" give "a\nb". The finished block therefore
  // ends in its closing brace, not in a line break.
  std::string Text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// Only 1 counts as true; 0, 2 or a negative number all give "false". The result is the bare Lua
// keyword, so the templates must not put quotes around it.
const char* Flag(std::int64_t v) { return v == 1 ? "true" : "false"; }

// A console text as a Lua string, nil when empty or too long for nginx.
std::string LuaText(const std::string& value) {
  // In a Lua table constructor a field set to nil is the same as an absent field, so the line can
  // stay in the block without passing an option.
  if (value.empty()) return "nil";
  // A refused value costs only this one option: it is logged and becomes nil, and the rest of the
  // block is still built.
  if (auto ok = futils::CheckLuaValue(value); !ok) {
    rplog::Warn("{} Lua balancer option left out: {}", futils::GetCalleRuntime(),
                ok.error().text());
    return "nil";
  }
  // LuaQuote supplies the quotes, which is why the templates hold a bare {}. A cookie name of lb
  // comes out as cookie_name = "lb".
  return futils::LuaQuote(value);
}

// P(x): set the chosen peer; `exit` is the status line, or empty.
void Peer(Lines& l, bool host_and_port, const char* exit) {
  // The two forms follow what the select call of the method hands back: a table with host and port
  // fields, or a value that is passed on as it is. The emitted code expects a Lua local named
  // backend above it.
  l << (host_and_port
            ? "\tlocal ok, err = require(\"ngx.balancer\").set_current_peer(backend.host, "
              "backend.port)"
            : "\tlocal ok, err = require(\"ngx.balancer\").set_current_peer(backend)");
  l << "\tif not ok then"
    << "\t\tngx.log(ngx.ERR, \"Failed to set peer: \", err)";
  // Only a null pointer leaves the status line out, and the emitted code then just logs the error;
  // an empty string would add a blank line. The status line has to be last in the branch, because
  // Lua 5.1 takes a return only as the final statement before end.
  if (exit != nullptr) l << exit;
  l << "\tend";
}

// Guard for a selection that returned nothing. It has to be emitted before Peer, whose host and
// port form would index a nil backend and raise a Lua error. `select` changes only the wording of
// the log line; both forms end with 503.
void NoBackend(Lines& l, bool select) {
  l << "\tif not backend then"
    << (select ? "\t\tngx.log(ngx.ERR, \"Failed to select backend\")"
               : "\t\tngx.log(ngx.ERR, \"No available backend\")")
    << "\t\treturn ngx.exit(503)"
    << "\tend";
}

// Ending shared by methods 9 to 11. Their balance call returns a status instead of a backend, so
// these methods emit no Peer; the case must have declared the Lua local ok beforehand.
void StickyEnd(Lines& l) {
  l << "\tif ok ~= ngx.OK then"
    << "\t\tngx.log(ngx.ERR, \"All backends unavailable\")"
    << "\t\treturn ngx.exit(503)"
    << "\tend";
}

}  // namespace

// Builds the block in three steps: load the modules and fetch the servers, emit the statements of
// the chosen method, close the brace. The pool name is put between Lua quotes as it stands, so it
// must hold no quote, backslash or line break. An empty result means that there is no block to
// write.
std::string buildLuaActiveHealthCheck(std::string_view pool, const NginxSingleMainConf& r) {
  if (r.ActiveHealthCheckEnabled == 0) return {};
  const std::int64_t method = r.ActiveHealthChekLBMethod;
  rplog::Debug("ActiveHealthChekLBMethod=>{} {}", method, futils::GetCalleRuntime());
  // Keeps the method within 0 to 11. The switch below needs no default because of this, and the
  // last branch of the module choice can only mean 9, 10 or 11.
  if (method < 0 || method > 11) return {};

  Lines l;
  l << "balancer_by_lua_block {";
  // Each range loads just the module its cases call: 0 to 6 balancer, 7 and 8 adaptive, 9 to 11
  // balancer_sticky. A method moved to another range must use the local name declared there.
  if (method <= 6) {
    l << "\tlocal balancer = require \"balancer\"";
  } else if (method <= 8) {
    l << "\tlocal adaptive  = require \"balancer_adaptive\"";
  } else {
    l << "\tlocal balancer_sticky = require \"balancer_sticky_optimized\"";
  }
  l << "\tlocal healthcheck = require \"healthcheck_active\"";
  l << fmt::format("\tlocal servers = healthcheck.get_healthy_servers_with_config(\"{}\")", pool);
  // Lua's `or` stops at the first true operand, so #servers is not evaluated on nil. After this
  // guard each method can count on at least one server.
  l << "\tif not servers or #servers == 0 then";
  // Method 1 has a fixed text without the pool name; the other methods name the pool in the log.
  l << (method == 1 ? std::string("\t\tngx.log(ngx.ERR, \"No healthy servers available\")")
                    : fmt::format("\t\tngx.log(ngx.ERR, \"No healthy backends for {}\")", pool));
  l << "\t\treturn ngx.exit(503)"
    << "\tend";

  switch (method) {
    case 0:
      l << fmt::format("\tlocal backend = balancer.select(servers, \"round-robin\", \"{}\")", pool);
      Peer(l, false, nullptr);
      break;
    case 1:
      // The options become a Lua local first and are then passed by name. The comma after the last
      // field is valid in a Lua table.
      l << "\tlocal options = {"
        << fmt::format("\t\tstrict = {},", Flag(r.ActiveHealthCheckWRRStrict))
        << fmt::format("\t\tmax_retries = {},", r.ActiveHealthCheckWRRMaxRetries) << "\t}";
      l << fmt::format("\tlocal backend = balancer.weighted_round_robin(servers, \"{}\",options)",
                       pool);
      NoBackend(l, true);
      Peer(l, false, "\t\treturn ngx.exit(503)");
      break;
    case 2:
      l << "\tlocal options = {"
        << fmt::format("\t\tstrict = {},", Flag(r.ActiveHealthCheckLeastConnStrict))
        << fmt::format("\t\tmax_retries = {},", r.ActiveHealthCheckLeastConnMaxRetries) << "\t}";
      l << fmt::format("\tlocal backend = balancer.least_conn(servers, \"{}\",options)", pool);
      NoBackend(l, false);
      Peer(l, true, nullptr);
      break;
    case 3:
      // The doubled brace is fmt's escape for a single one. The closing "})" goes through no
      // format call, so its brace is written once.
      l << fmt::format("\tlocal backend = balancer.ip_hash(servers, \"{}\", {{", pool)
        << fmt::format("\t\tconsistent = {},", Flag(r.ActiveHealthCheckIPHashConsistent))
        << fmt::format("\t\tuse_binary = {}", Flag(r.ActiveHealthCheckIPHashUseBinary)) << "\t})";
      // A peer that cannot be set ends this method with 500, where method 1 ends with 503.
      Peer(l, false, "\t\treturn ngx.exit(500)");
      break;
    case 4:
      l << fmt::format("\tlocal backend = balancer.uri_hash(servers, \"{}\", {{", pool)
        << fmt::format("\t\tconsistent = {},", Flag(r.ActiveHealthCheckURIHashConsistent))
        << fmt::format("\t\tuse_request_uri = {}", Flag(r.ActiveHealthCheckURIHashUseRequestURI))
        << "\t})"
        << "\trequire(\"ngx.balancer\").set_current_peer(backend)";
      break;
    case 5:
      // ngx.var.arg_user_id is the user_id query argument and is nil when the request has none;
      // the client address is then the hash key.
      l << "\tlocal key = ngx.var.arg_user_id or ngx.var.remote_addr"
        << fmt::format("\tlocal backend = balancer.hash(servers, key, \"{}\", {{", pool)
        << fmt::format("\t\tconsistent = {}", Flag(r.ActiveHealthCheckGenericHashConsistent))
        << "\t})"
        << "\trequire(\"ngx.balancer\").set_current_peer(backend)";
      break;
    case 6:
      l << fmt::format("\tlocal backend = balancer.random(servers, \"{}\")", pool);
      Peer(l, false, nullptr);
      break;
    case 7:
      // require returns one cached module table per Lua VM, so these writes outlast the request.
      // They come before adaptive.select so that this run selects with its own values. The tie
      // threshold is written twice, into the module's config and into the options of the call.
      l << fmt::format("\tadaptive.config.ewma_alpha = {}", r.ActiveHealthCheckALREWMAAlpha)
        << fmt::format("\tadaptive.config.default_rt_ms = {}", r.ActiveHealthCheckALRDefaultRT)
        << fmt::format("\tadaptive.config.failure_penalty_ms = {}",
                       r.ActiveHealthCheckALRFailurePenalty)
        << fmt::format("\tadaptive.config.queue_factor = {}", r.ActiveHealthCheckALRQueueFactor)
        << fmt::format("\tadaptive.config.age_penalty_max = {}",
                       r.ActiveHealthCheckALRAgePenaltyMax)
        << fmt::format("\tadaptive.config.age_penalty_window = {}",
                       r.ActiveHealthCheckALRAgePenaltyWindow)
        << fmt::format("\tadaptive.config.tie_threshold = {}", r.ActiveHealthCheckALRTieThreshold)
        << fmt::format("\tadaptive.config.default_rt_jitter = {}",
                       r.ActiveHealthCheckALRDefaultRTJitter)
        << fmt::format("\tadaptive.config.log_filtered_servers = {}",
                       Flag(r.ActiveHealthCheckALRLogFilteredServers))
        << fmt::format("\tadaptive.config.warn_missing_metrics = {}",
                       Flag(r.ActiveHealthCheckALRWarnMissingMetrics))
        << "\tadaptive.config.log_failure_penalty = true"
        << "\tlocal options = {"
        << fmt::format("\t\ttie_threshold = {},", r.ActiveHealthCheckALRTieThreshold) << "\t}"
        << fmt::format(
               "\tlocal backend = adaptive.select(servers, \"adaptive_least_response\", \"{}\", "
               "options)",
               pool);
      NoBackend(l, false);
      Peer(l, true, nullptr);
      break;
    case 8:
      // fmt prints the shortest form of a double, so 0.00001 becomes 1e-05, which Lua also reads
      // as a number.
      l << "\tlocal options = {"
        << fmt::format("\t\toutlier_threshold = {},", r.ActiveHealthCheckARROutlierThreshold)
        << "\t}"
        << fmt::format(
               "\tlocal backend = adaptive.select(servers, \"adaptive_round_robin\", \"{}\", "
               "options)",
               pool);
      NoBackend(l, false);
      Peer(l, true, nullptr);
      break;
    case 9:
      l << "\tlocal config = {"
        << "\t\tservers=servers,"
        << "\t\tsticky_cookie = true,"
        << fmt::format("\t\tcookie_name = {},", LuaText(r.ActiveHealthCheckStickyCookieName));
      // Any value but 0 turns the cookie on here, while Flag takes only 1 as true. With 0 the six
      // cookie attributes are left out altogether.
      if (r.ActiveHealthCheckStickyCookieSet == 0) {
        l << "\t\tset_cookie = false,";
      } else {
        l << "\t\tset_cookie = true,"
          << fmt::format("\t\tcookie_expires = {},", r.ActiveHealthCheckStickyCookieTime)
          << fmt::format("\t\tcookie_domain = {},", LuaText(r.ActiveHealthCheckStickyCookieDomain))
          << fmt::format("\t\tcookie_path = {},", LuaText(r.ActiveHealthCheckStickyCookiePath))
          << fmt::format("\t\tcookie_httponly = {},", Flag(r.ActiveHealthCheckStickyCookieHTTPOnly))
          << fmt::format("\t\tcookie_secure = {},", Flag(r.ActiveHealthCheckStickyCookieSecure))
          << fmt::format("\t\tcookie_samesite = {},",
                         LuaText(r.ActiveHealthCheckStickyCookieSameSite));
      }
      // These fields belong to both cookie branches, so they follow the if. The dictionary name
      // and the cache time are constants in methods 9 and 10, and method 11 passes neither.
      l << fmt::format("\t\tfailover_to_backup = {},",
                       Flag(r.ActiveHealthCheckStickyCookieFailoverBackup))
        << fmt::format("\t\tfailover_to_down = {},",
                       Flag(r.ActiveHealthCheckStickyCookieFailoverDown))
        << "\t\tshared_dict_name = \"health_state\","
        << "\t\tcache_ttl = 0.1,"
        << "\t}" << fmt::format("\tlocal ok = balancer_sticky.balance(\"{}\", config)", pool);
      StickyEnd(l);
      break;
    case 10:
      l << "\tlocal config = {"
        << "\t\tservers = servers,"
        << "\t\tsticky_route = true,"
        << fmt::format("\t\troute_param = {},", LuaText(r.ActiveHealthCheckStickyRouteParam))
        << fmt::format("\t\troute_header = {},", LuaText(r.ActiveHealthCheckStickyRouteHeader))
        << fmt::format("\t\tfailover_to_backup = {},",
                       Flag(r.ActiveHealthCheckStickyRouteFailoverBackup))
        << fmt::format("\t\tfailover_to_down = {},",
                       Flag(r.ActiveHealthCheckStickyRouteFailoverDown))
        << "\t\tshared_dict_name = \"health_state\","
        << "\t\tcache_ttl = 0.1,"
        << "\t}" << fmt::format("\tlocal ok = balancer_sticky.balance(\"{}\", config)", pool);
      StickyEnd(l);
      break;
    case 11:
      // The table is written straight into the call, so no config local is declared, and "})"
      // closes both.
      l << fmt::format("\tlocal ok = balancer_sticky.balance(\"{}\", {{", pool)
        << "\t\tservers = servers,"
        << "\t\tip_hash = true,"
        << fmt::format("\t\tip_hash_consistent = {},",
                       Flag(r.ActiveHealthCheckStickyIPHashConsistent))
        << fmt::format("\t\tip_hash_use_binary = {},",
                       Flag(r.ActiveHealthCheckStickyIPHashUseBinary))
        << fmt::format("\t\tfailover_to_backup = {},",
                       Flag(r.ActiveHealthCheckStickyIPHashFailoverBackup))
        << fmt::format("\t\tfailover_to_down = {},",
                       Flag(r.ActiveHealthCheckStickyIPHashFailoverDown))
        << "\t})";
      StickyEnd(l);
      break;
  }
  // Closes the brace opened by the first line. It belongs to the nginx directive and not to the
  // Lua code inside.
  l << "}";
  return l.Text();
}

}  // namespace Backends
