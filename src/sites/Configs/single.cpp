/*
 * Assembles the complete record of one site. Single drives it: mainParams reads the service row
 * when the record has no hosts yet, the parameter loaders add the stored settings, and global
 * switches and nginx's build features then turn options off or on. Server names, redirects and
 * backends follow, and the backend snapshot is written near the end. Order matters, because later
 * steps read or override fields that earlier ones set. Failures are logged or noted in the record,
 * and Single carries on with what it has.
 */
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <type_traits>
#include <variant>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/Configs/Configs.h"
#include "sites/Params/Params.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"

namespace Configs {

namespace {

using NginxStructs::NginxSingleMainConf;
using Rec = NginxSingleMainConf;

// Build-feature keys of the Redis modules, as `nginx -V` names them when
// built in (Debian ships neither).
constexpr char kRedisModule[] = "ngx_http_redis";
constexpr char kRedis2Module[] = "redis2-nginx-module";

// ---- the parameter table, generated from the field table ----

enum class Kind { kNone, kInt, kText, kDecimal, kGlobalInt, kOwnRule };

struct ParamSpec {
  const char* key = nullptr;
  Kind kind = Kind::kNone;
  std::int64_t int_default = 0;
  double decimal_default = 0;
  const char* text_default = "";
};

// The alternative held by field decides how the stored text is converted: integer, text or
// decimal. monostate marks a field of another type, which the table cannot fill.
struct ParamRow {
  ParamSpec spec;
  std::variant<std::monostate, std::int64_t Rec::*, std::string Rec::*, double Rec::*> field;
};

// Lets every line of the field table compile, whatever its type: for an unsupported T the first
// branch is discarded, and the row carries no member pointer.
template <typename T>
ParamRow MakeRow(ParamSpec spec, T Rec::*field) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, double>) {
    return {spec, field};
  } else {
    return {spec, std::monostate{}};
  }
}

const std::vector<ParamRow>& ParamRows() {
#define NO_PARAM \
  ParamSpec {}
#define P_INT(k, d) \
  ParamSpec { k, Kind::kInt, d, 0, "" }
#define P_TEXT(k, d) \
  ParamSpec { k, Kind::kText, 0, 0, d }
#define P_DEC(k, d) \
  ParamSpec { k, Kind::kDecimal, 0, d, "" }
#define G_INT(k) \
  ParamSpec { k, Kind::kGlobalInt, 0, 0, "" }
#define P_CODE(k) \
  ParamSpec { k, Kind::kOwnRule, 0, 0, "" }
// Each table line expands to one MakeRow call, with load being one of the macros above; type, key
// and json go unused in this expansion.
#define SITE_FIELD(type, name, key, json, load) MakeRow(load, &Rec::name),
  static const std::vector<ParamRow> all = {
#include "sites/nginx/NginxStructs/site_fields.def"
  };
#undef NO_PARAM
#undef P_INT
#undef P_TEXT
#undef P_DEC
#undef G_INT
#undef P_CODE
  // Filtered once, on the first call. Every row left has a key to look up and a field to write, so
  // LoadTableParams needs no checks for either.
  static const std::vector<ParamRow> rows = [] {
    std::vector<ParamRow> out;
    for (const auto& row : all) {
      if (row.spec.kind != Kind::kNone && row.spec.kind != Kind::kOwnRule &&
          !std::holds_alternative<std::monostate>(row.field)) {
        out.push_back(row);
      }
    }
    return out;
  }();
  return rows;
}

// Decimal parameter: the whole text as a number, 0 when it is not one.
double ParseDecimal(std::string_view text) {
  // std::from_chars takes no leading plus sign, so "+1.5" would otherwise be read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text: "1.5x" parses as 1.5 but stops early, and so
  // gives 0.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
}

void LoadTableParams(Rec& r) {
  for (const auto& row : ParamRows()) {
    const ParamSpec& s = row.spec;
    // Global parameters are stored under site 0, not under the site's own ID.
    std::int64_t site = s.kind == Kind::kGlobalInt ? 0 : r.ID;
    std::string v = Params::GETinfo(s.key, site);
    if (auto* f = std::get_if<std::int64_t Rec::*>(&row.field)) {
      std::int64_t n = futils::StrToInt(v);
      // A stored 0 cannot be told from a missing value: with a default of 5, both give 5. The
      // decimal case below follows the same rule.
      r.*(*f) = n == 0 ? s.int_default : n;
    } else if (auto* f = std::get_if<std::string Rec::*>(&row.field)) {
      r.*(*f) = v.empty() ? std::string(s.text_default) : std::move(v);
    } else if (auto* f = std::get_if<double Rec::*>(&row.field)) {
      double d = ParseDecimal(v);
      r.*(*f) = d == 0 ? s.decimal_default : d;
    }
  }
}

void LoadOwnRuleParams(Rec& r, std::int64_t proxy_protocol_gate, const std::string& tag) {
  // The site's own setting counts only while the gate, which Single reads from site 0, is 1;
  // otherwise it is forced to 0.
  r.NginxProxyProtocol =
      proxy_protocol_gate == 1 ? futils::StrToInt(Params::GETinfo("NginxProxyProtocol", r.ID)) : 0;

  if (std::string v = Params::GETinfo("trap_files", r.ID); !v.empty()) {
    NginxStructs::TextIntMap files;
    files.emplace();
    if (auto res = NginxStructs::UnmarshalTextIntMap(v, files); !res) {
      rplog::Error("{} Error unmarshalling trap_files: {}", tag, res.error().text());
    }
    // The parser may leave the optional empty; filling it keeps TrapFilesList present for whoever
    // reads it. With no stored text, the list the record came with stays.
    if (!files) files.emplace();
    r.TrapFilesList = std::move(files);
  }

  r.RemotePath = parseRemotePath(Params::GETinfo("RemotePath", r.ID));

  std::string domain = Params::GETinfo("ActiveHealthCheckStickyCookieDomain", r.ID);
  while (!domain.empty() && domain.back() == '/') domain.pop_back();
  r.ActiveHealthCheckStickyCookieDomain = std::move(domain);

  std::string white = Params::GETinfo("JSBCWHite", r.ID);
  // A text under two characters counts as nothing stored and gives an empty value. A parse failure
  // is only logged.
  if (white.size() >= 2) {
    if (auto res = NginxStructs::UnmarshalJSBCWhite(white, r.JSBCWhite); !res) {
      rplog::Error("{} {}", tag, res.error().text());
    }
  } else {
    r.JSBCWhite.emplace();
  }
}

// Reads one column that may not be NULL; false after logging nothing (the
// caller logs the row failure once).
std::string ScanError(int column, std::string_view name, std::string_view type) {
  // Only builds the text; mainParams keeps it as the failure and logs it once at the end.
  return fmt::format(
      "sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
      column, name, type);
}

}  // namespace

// Problems come back in the record, as ConfOK false plus ConfError, so the caller has to look
// there. Without a connection it returns at once; a failed read still runs the closing steps,
// which set SlaUris, ServiceName2 and the default mode.
NginxSingleMainConf mainParams(NginxSingleMainConf r) {
  const std::string tag = futils::GetCalleRuntime();
  dbpool::HandlePtr db = r.Db;
  if (!db) {
    auto opened = SqliteConns::NginxConnectRO();
    if (!opened) {
      std::string text = fmt::format("{} Error {}", tag, opened.error().text());
      rplog::Error("{}", text);
      r.ConfOK = false;
      r.ConfError = text;
      return r;
    }
    db = *opened;
  }

  // The texts that may be NULL and the mode start over: a read that stops
  // early leaves them at their defaults.
  r.Hosts.clear();
  r.WebDirectory.clear();
  r.WebContent.clear();
  r.WebDirectoryChmod = 0;
  std::string failure;
  static const std::string kQuery = NginxStructs::ServiceSelect(true) + " WHERE ID=?";
  auto st = db->PrepareCached(kQuery);
  if (st) {
    // A bind error is folded into st, so the single check below covers both preparing and binding.
    if (auto bound = st->Bind(1, r.ID); !bound) st = bound.error();
  }
  if (!st) {
    failure = st.error().text();
  } else if (auto step = st->Step(); !step) {
    failure = step.error().text();
  } else if (!*step) {
    failure = "sql: no rows in result set";
  } else {
    // Columns in query order; a NULL where none may be stops the read, and
    // the columns before it keep what they got.
    const auto& columns = NginxStructs::ServiceColumns(true);
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      const NginxStructs::ServiceColumn& col = columns[c];
      if (st->IsNull(c) && !col.null_is_empty) {
        failure = ScanError(c, col.name, col.text != nullptr ? "string" : "int64");
        break;
      }
      // A column description with a text member pointer is a string column; otherwise its integer
      // pointer is used.
      if (col.text != nullptr) {
        r.*col.text = st->Text(c);
      } else {
        r.*col.integer = st->Int64(c);
      }
    }
  }

  r.SlaUris = std::string(futils::Trim(
      futils::FileGetContents(futils::Root(fmt::format("/home/nginx/slauris/{}", r.ID)))));
  r.ServiceName2 = r.Servicename;
  // Decimal 775, the digits of the mode, unlike the octal 0644 used for the snapshot file.
  if (r.WebDirectoryChmod == 0) r.WebDirectoryChmod = 775;
  if (!failure.empty()) {
    rplog::Error("{} {}", tag, failure);
    r.ConfOK = false;
    r.ConfError = failure;
  }
  return r;
}

NginxSingleMainConf Single(NginxSingleMainConf r, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Info("{} Call {}", tag, CallSite(caller));
  if (!r.TrapFilesList) r.TrapFilesList.emplace();

  std::int64_t gate = futils::StrToInt(Params::GETinfo("NginxProxyProtocol", 0));
  // Hosts already present mean the caller filled the record, and the service row is not read
  // again. After a failed read the steps below still run.
  if (r.Hosts.empty()) r = mainParams(std::move(r));
  r.ServiceName2 = r.Servicename;
  r.TemplatesValidErrorCodes =
      std::vector<std::int64_t>{403, 404, 496, 400, 500, 502, 503, 504, 405};

  LoadTableParams(r);
  LoadOwnRuleParams(r, gate, tag);
  // This and the health check override come after the loaders, so a stored value cannot switch the
  // option back on.
  if (r.Vitrification == 0) r.VitrificationEnabled = 0;
  r = loadAdvancedCacheParams(std::move(r));
  if (!sockets::GET_INFO_BOOL("NginxActiveHealthCheckDaemonEnabled")) {
    r.ActiveHealthCheckEnabled = 0;
  }
  r.TimeTempString = std::to_string(UnixNow());

  // Needs Hosts, IsDefault and Servicename, hence its place after mainParams.
  ServerNames names = buildservernames(r);
  r.ServerNames = std::move(names.main);
  r.ServerNamesAll = std::move(names.all);
  // Set only on failure, so an error already in the record survives a successful run.
  if (!names.error.empty()) r.ServerNamesError = std::move(names.error);
  r = buildRedirectservernames(std::move(r));

  const auto features = nginxtools::ConfigureArguments();
  // The module flags are only ever raised here; one that arrives true stays true even if nginx
  // lacks the module.
  if (features.contains("pagespeed-ngx")) r.ModulePageSpeed = true;
  if (features.contains("ngx_http_modsecurity")) r.ModuleModSecurity = true;
  if (features.contains("srcache-nginx-module")) r.ModuleSrCache = true;
  if (features.contains("http_sub_module")) r.ModuleHTTPSub = true;
  r.NginxCacheRedis = sockets::GET_INFO_INT("NginxCacheRedis");
  // Has to precede the cache check: with the Redis server off this gives 0, which in turn clears
  // Cgicache when NginxCachesDir is 0.
  if (sockets::GET_INFO_INT("EnableRedisServer") == 0) r.NginxCacheRedis = 0;
  // With NginxCachesDir at 0, Cgicache survives only if Redis caching is on and the srcache and
  // both Redis modules are built in. Any other value skips these checks.
  if (r.NginxCachesDir == 0) {
    if (r.NginxCacheRedis == 0) r.Cgicache = 0;
    if (!r.ModuleSrCache) r.Cgicache = 0;
    // The Redis locations need both Redis modules, or nginx refuses the site.
    if (!features.contains(kRedisModule) || !features.contains(kRedis2Module)) r.Cgicache = 0;
  }

  r = getBackends(r.Db, std::move(r));
  WriteBackendsSnapshot(r);
  // Taken last, so it marks the end of the load, while TimeTempString was set before the names and
  // backends were worked out.
  r.CacheTime = UnixNow();
  return r;
}

}  // namespace Configs
