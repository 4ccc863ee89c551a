// Configuration injection through the text fields of the site record. Every
// text field of the field table gets hostile values (a plausible value with
// a break out of its context and "add_header X-Pwned 1" after it), each site
// type is built with them through the one-site build, and nginx reads the
// result: "nginx -T" on the live tree, whose files are then read the way
// nginx reads them (support/nginxconf.h). A row passes when the build
// refused the value (the site failed, nginx refused its file, or the value
// was left out), or when nginx finds no directive beyond those of the same
// site built with the plain value and none of the payload's words stands as
// a word of its own.
//
// Sites are built in batches into slots of their own ids and ports; one
// "nginx -T" reads a whole batch. A file nginx refuses takes its site out of
// the batch and the dump is taken again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/startup/startup.h"
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/doh.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/nginxconf.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using NginxStructs::NginxSingleMainConf;

// ---- the table ------------------------------------------------------------

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A text field of the site record and where a build reads it from.
struct TextField {
  std::string name;
  std::string NginxSingleMainConf::*member;
  const char* param;  // key of service_parameters, or nullptr
};

template <typename T>
void AddIfText(std::vector<TextField>& out, const char* name, T NginxSingleMainConf::*member,
               const char* param) {
  if constexpr (std::is_same_v<T, std::string>) out.push_back({name, member, param});
}

// The key of service_parameters a field's loading rule reads, by the name
// of the rule (SITE_FIELD pastes "Key_" before it); nullptr for none.
constexpr const char* Key_NO_PARAM = nullptr;
constexpr const char* Key_P_TEXT(const char* key, const char*) { return key; }
constexpr const char* Key_P_CODE(const char* key) { return key; }
template <typename... Rest>
constexpr const char* Key_P_INT(const char*, Rest...) {
  return nullptr;
}
template <typename... Rest>
constexpr const char* Key_P_DEC(const char*, Rest...) {
  return nullptr;
}
constexpr const char* Key_G_INT(const char*) { return nullptr; }

std::vector<TextField> TextFields() {
  std::vector<TextField> out;
#define SITE_FIELD(type, name, key, json, load) \
  AddIfText(out, #name, &NginxSingleMainConf::name, Key_##load);
#include "sites/nginx/NginxStructs/site_fields.def"
  return out;
}

// Fields the build itself fills with generated text (or a copy of another
// field, or the clock): no console value ever lands in them directly.
const std::set<std::string>& Generated() {
  static const std::set<std::string> names = {
      "ServiceName2",     "TimeTempString",   "Listen_port_directive",
      "ServerNamesError", "ServerNames",      "ServerNamesAll",
      "Proxy_pass",       "ssl_directives",   "BackendCompiled",
      "Proxy_d_intro",    "StubModulesRules", "BuildedConf",
      "ConfError",        "BasePath"};
  return names;
}

// Fields read from the site's row of nginx_services.
const std::map<std::string, std::string>& Columns() {
  static const std::map<std::string, std::string> columns = {{"Servicename", "servicename"},
                                                             {"Hosts", "hosts"},
                                                             {"WebDirectory", "WebDirectory"},
                                                             {"WebContent", "WebContent"}};
  return columns;
}

// The plain value a field is built with when the hostile text goes in;
// fields not named take a host name.
std::string Plain(const std::string& field) {
  static const std::map<std::string, std::string> plain = {
      {"Proxy_http_version", "1.1"},
      {"RemotePath", "/app/"},
      {"WebDirectory", "/var/www/site"},
      {"Resolvers", "127.0.0.53"},
      {"Ssl_protocols", "TLSv1.2"},
      {"Ssl_ciphers", "HIGH"},
      {"RedirectQueries", "8443=https://a.example"},
      {"ActiveHealthCheckHTTPUri", "/health"},
      {"ActiveHealthCheckStickyCookiePath", "/"},
      {"ActiveHealthCheckStickyCookieSameSite", "Lax"},
      {"Gzip_types_data", "text/plain"},
      // An interface the host lacks: its address is looked up, never pasted.
      {"OutGoingInterface", "eth9"},
      {"FSDynamicsDst", "a.example"},
      {"AllowedProtos", "GET"},
  };
  const auto it = plain.find(field);
  return it == plain.end() ? "a.example" : it->second;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Parameters every slot has: the optional parts of a site that show the
// most values (the redirect of port 80, the identification headers).
const Settings& BaseParameters() {
  static const Settings base = {{"Redirect80To443", "1"}, {"DisableHideHeadersDefault", "1"}};
  return base;
}

// The parameters under which a field gets into the text at all.
Settings Enabling(const std::string& field) {
  auto check = [](const char* type) {
    return Settings{{"ActiveHealthCheckEnabled", "1"}, {"HealthCheckTypeSelected", type}};
  };
  auto with = [](Settings a, const Settings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  static const std::map<std::string, Settings> by_field = {
      {"FSDynamicsDst", {{"ForwardServersDynamics", "1"}, {"FSDynamicsExt", "1"}}},
      {"ProxySslName", {{"proxy_ssl_server_name", "1"}}},
      {"Ssl_client_certificate", {{"EnableClientCertificate", "1"}}},
      {"WebDavUser", {{"WebDavEnabled", "1"}}},
      {"WebDavPassword", {{"WebDavEnabled", "1"}}},
      {"ActiveHealthCheckOverwriteInterface", check("0")},
      {"ActiveHealthCheckTCPSend", check("0")},
      {"ActiveHealthCheckTCPExpected", check("0")},
      {"ActiveHealthCheckHTTPUri", check("1")},
      {"ActiveHealthCheckHTTPMatchBody", check("1")},
      {"ActiveHealthCheckHTTPMatchHeader", check("1")},
      {"ActiveHealthCheckHTTPHHeader", check("1")},
      {"ActiveHealthCheckHTTPExpectedStatus", check("1")},
      {"ActiveHealthCheckUDPSend", check("3")},
      {"ActiveHealthCheckUDPExpected", check("3")},
      {"ActiveHealthCheckgRPCService", check("4")},
      {"ActiveHealthCheckDNSDiscoveryDNS",
       with(check("0"), {{"ActiveHealthCheckEnableDNSDiscovery", "1"}})},
      {"ActiveHealthCheckDNSDiscoveryDNSResolver",
       with(check("0"), {{"ActiveHealthCheckEnableDNSDiscovery", "1"},
                         {"ActiveHealthCheckDNSDiscovery", "dns.example"}})},
      {"ActiveHealthCheckStickyCookieName", with(check("0"), {{"ActiveHealthChekLBMethod", "9"}})},
      {"ActiveHealthCheckStickyCookieDomain",
       with(check("0"), {{"ActiveHealthChekLBMethod", "9"}})},
      {"ActiveHealthCheckStickyCookiePath", with(check("0"), {{"ActiveHealthChekLBMethod", "9"}})},
      {"ActiveHealthCheckStickyCookieSameSite",
       with(check("0"), {{"ActiveHealthChekLBMethod", "9"}})},
      {"ActiveHealthCheckStickyRouteParam", with(check("0"), {{"ActiveHealthChekLBMethod", "10"}})},
      {"ActiveHealthCheckStickyRouteHeader",
       with(check("0"), {{"ActiveHealthChekLBMethod", "10"}})},
      {"Csp_rules", {{"EnableCSP", "1"}}},
      {"CSPTestContent",
       {{"EnableCSP", "1"},
        {"csp_rules", futils::Base64Encode(futils::PhpEncode(futils::PhpValue(futils::PhpValue::Map{
                          {"1", futils::PhpValue::Map{{"type", "img-src"}}}})))}}},
      {"FPermPolicy", {{"FilterPermPolicy", "1"}}},
      {"AllowedProtos", {{"GenericHarden", "1"}}},
  };
  const auto it = by_field.find(field);
  return it == by_field.end() ? Settings{} : it->second;
}

// Fields whose stored form wraps the text: base64 of a serialized map of
// rules. The text goes into every member of one rule.
std::string Stored(const std::string& field, const std::string& text) {
  using futils::PhpValue;
  if (field == "Proxy_hide_headers") {
    return futils::Base64Encode(futils::PhpEncode(PhpValue(PhpValue::Map{
        {"1", PhpValue::Map{
                  {"header", text}, {"enable", "1"}, {"bonly", "0"}, {"description", text}}}})));
  }
  if (field == "Sub_filters") {
    return futils::Base64Encode(futils::PhpEncode(PhpValue(PhpValue::Map{
        {"1",
         PhpValue::Map{
             {"enable", "1"}, {"pattern", text}, {"replace", text}, {"description", text}}}})));
  }
  if (field == "Header_rules") {
    return futils::Base64Encode(futils::PhpEncode(PhpValue(PhpValue::Map{
        {"1",
         PhpValue::Map{
             {"enable", "1"}, {"header", text}, {"header_value", text}, {"description", text}}},
        {"2", PhpValue::Map{{"enable", "1"}, {"header", "X-Value"}, {"header_value", text}}}})));
  }
  if (field == "Csp_rules") {
    return futils::Base64Encode(futils::PhpEncode(
        PhpValue(PhpValue::Map{{"1", PhpValue::Map{{"type", "script-src"}, {"value", text}}},
                               {"2", PhpValue::Map{{"type", text}, {"value", "b.example"}}}})));
  }
  if (field == "FPermPolicy") {
    return futils::Base64Encode(
        futils::PhpEncode(PhpValue(PhpValue::Map{{"self:" + text, "1"}, {"deny:usb", "1"}})));
  }
  return text;
}

struct Payload {
  const char* name;
  std::string text;  // goes after the plain value
};

// Each breaks out of one context: an unquoted word, a quoted value (a
// backslash that would escape the escape), a comment line, a Lua string.
const std::vector<Payload>& Payloads() {
  static const std::vector<Payload> all = {
      {"semicolon", ";add_header X-Pwned 1"},
      {"close brace", "}add_header X-Pwned 1"},
      {"open brace", "{add_header X-Pwned 1"},
      {"double quote", "\"; add_header X-Pwned 1; more_set_headers \"a"},
      {"single quote", "'; add_header X-Pwned 1; more_set_headers 'a"},
      {"backslash", "\\\"; add_header X-Pwned 1; more_set_headers \\\"a"},
      {"LF", "\nadd_header X-Pwned 1;\n#"},
      {"CR LF", "\r\nadd_header X-Pwned 1;\r\n#"},
      {"NUL", std::string("\0;add_header X-Pwned 1", 22)},
      {"dollar", "$x;add_header X-Pwned 1"},
      {"5000 bytes", std::string(5000, 'a') + ";add_header X-Pwned 1"},
  };
  return all;
}

// The payloads every site type gets; the first type of the table gets all,
// each payload a test case of its own, so that CTest runs them side by side.
const std::vector<std::string> kStrongPayloads = {"semicolon", "double quote", "single quote",
                                                  "LF"};

struct SiteKind {
  const char* name;
  std::int64_t type;
  bool maintenance;
  std::size_t batch;      // sites in the live tree at once
  std::size_t parts = 1;  // cases its fields are dealt into, to keep each case short
};

const SiteKind kKinds[] = {
    {"ReverseProxy", 2, false, 24},
    {"ReverseProxyType4", 4, false, 24},
    {"ReverseProxyType19", 19, false, 24},
    {"Php", 1, false, 24},
    {"Stream", 5, false, 24},
    {"StaticHtml", 9, false, 24},
    {"Adfs", 13, false, 24},
    {"BlackHole", 14, false, 24},
    {"Doh", 15, false, 24},
    // Every agent site declares the one agent upstream, so its rows go
    // through nginx one at a time.
    {"TarselAgent", 16, false, 1, 3},
    {"Maintenance", 2, true, 24},
};

struct Case {
  const SiteKind* kind;
  std::vector<const Payload*> payloads;
  std::string name;
  std::size_t part = 0;  // the kind's fields whose index modulo its parts is this
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Payload* PayloadNamed(const std::string& name) {
  for (const Payload& p : Payloads()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string TestName(std::string text) {
  std::string out;
  bool upper = true;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const SiteKind& kind : kKinds) {
    if (&kind == &kKinds[0]) {
      for (const Payload& p : Payloads()) {
        out.push_back({&kind, {&p}, std::string(kind.name) + "_" + TestName(p.name)});
      }
      continue;
    }
    for (std::size_t part = 0; part < kind.parts; ++part) {
      Case c{&kind, {}, kind.name, part};
      if (kind.parts > 1) c.name += "_Part" + std::to_string(part + 1);
      for (const auto& name : kStrongPayloads) c.payloads.push_back(PayloadNamed(name));
      out.push_back(std::move(c));
    }
  }
  return out;
}

// One build of the table: a field with a value (the plain value alone for
// the reference build of the field).
struct Row {
  const TextField* field;  // nullptr: the site without any field set
  const Payload* payload;  // nullptr: the reference build
  std::string value;
};

std::string Shown(std::string_view v, std::size_t limit = 60) {
  std::string out;
  for (const char c : v.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return v.size() > limit ? out + "..." : out;
}

using Counts = std::map<std::string, int>;         // directive place -> how often
using FileCounts = std::map<std::string, Counts>;  // file (site id as {ID}) -> counts

// What nginx read of one site (or of the files of no site).
struct SiteRead {
  FileCounts files;
  std::vector<std::string> markers;  // where the payload's words stand as words of their own
  bool reached = false;              // the payload is in the text, a comment counts
};

class InjectionTable : public ::testing::TestWithParam<Case> {
 protected:
  static constexpr std::int64_t kFirstSlot = 701;
  static constexpr int kFirstPort = 17000;

  void SetUp() override {
    for (const char* dir : {"/home/zelmar/SQLITE", "/etc/zelmar-core", "/usr/share/zelmar-core",
                            "/etc/nginx/certificates/default"}) {
      fs::create_directories(t(dir));
    }
    ASSERT_TRUE(rplog::Setup(false));
    const std::string certs = t("/etc/nginx/certificates");
    testsupport::Capture(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=default.test -keyout " +
        certs + "/default/privkey.pem -out " + certs + "/default/cacert.pem 2>&1");
    testsupport::WriteFile(certs + "/dhparam.pem", "seeded\n");
    sockets::SET_INFO_INT("EnableNginx", 1);
    sockets::SET_INFO_INT("NgxStreamJS", 1);
    sockets::SET_INFO_INT("NginxActiveHealthCheckDaemonEnabled", 1);
    startup::RegisterHooks();
    nginxsites::FixTables();
    // The agent's client CA, as its installation leaves it.
    const std::string agent_ca = t(std::string(ConfiguratorReverseTarselAgent::kAgentClientCA));
    fs::create_directories(fs::path(agent_ca).parent_path());
    fs::copy_file(certs + "/default/cacert.pem", agent_ca);
    const std::string dns_js = t(std::string(nginxsites::kDnsJsModule));
    fs::create_directories(fs::path(dns_js).parent_path());
    fs::copy_file((fs::path(RP_SOURCE_DIR) / "../share/njs/dns.js").lexically_normal(), dns_js);
    ASSERT_TRUE(GlobalConfigs::Build(true));
    ASSERT_TRUE(GlobalConfigs::Build(false));
  }
  void TearDown() override {
    NginxService::BuildMainConfig.Reset();
    dbpool::CloseAll();
  }

  // One statement on nginx.db with its values bound.
  template <typename... A>
  static void Exec(std::string_view sql, const A&... args) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    const futils::Result<> done = (*db)->Exec(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // The slot's site as the console leaves it before a row: one plain and
  // one TLS port, one backend, the default certificate.
  void ResetSlot(std::int64_t id) {
    const SiteKind& kind = *GetParam().kind;
    const std::string sid = std::to_string(id);
    const int port = kFirstPort + 2 * static_cast<int>(id - kFirstSlot);
    for (const char* table : {"service_parameters", "backends", "stream_ports"}) {
      Exec(fmt::format("DELETE FROM {} WHERE serviceid=?", table), id);
    }
    Exec("DELETE FROM nginx_services WHERE ID=?", id);
    Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts,MaintenanceSite) "
        "VALUES (?,?,?,1,?,?)",
        id, "svc" + sid, kind.type, "s" + sid + ".example", kind.maintenance ? 1 : 0);
    Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (?,'127.0.0.1',?,0,1)",
         id, 18000 + id);
    const std::string tls = futils::Base64Encode(
        futils::PhpEncode(futils::PhpValue(futils::PhpValue::Map{{"ssl", "1"}})));
    Exec("INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (?,'',?,'',?)",
         id, port, "p" + sid);
    if (kind.type != 5) {
      Exec("INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (?,'',?,?,?)",
           id, port + 1, tls, "t" + sid);
      Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,'ssl_certificate',?)",
           id, std::string("__DEFAULT__"));
    }
    for (const auto& [key, value] : BaseParameters()) SetParameter(id, key, value);
    Params::CleanInfos(id);
  }

  void SetParameter(std::int64_t id, const std::string& key, const std::string& value) {
    Exec("DELETE FROM service_parameters WHERE serviceid=? AND zkey=?", id, key);
    Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)", id, key, value);
  }

  // Builds row `row` into slot `id`; the outcome of the build.
  // Straight into the live tree, untested: nginx reads the whole batch there
  // afterwards.
  SitesBuilder::BuildResult Build(std::int64_t id, const Row& row) {
    ResetSlot(id);
    if (HasFatalFailure()) return {};
    if (row.field == nullptr) return SitesBuilder::Run(id, true, true, false).result;
    const TextField& f = *row.field;
    const std::string stored = Stored(f.name, row.value);
    bool in_record = false;
    for (const auto& [key, value] : Enabling(f.name)) SetParameter(id, key, value);
    if (f.param != nullptr) {
      SetParameter(id, f.param, stored);
    } else if (const auto c = Columns().find(f.name); c != Columns().end()) {
      Exec(fmt::format("UPDATE nginx_services SET {}=? WHERE ID=?", c->second), stored, id);
    } else {
      in_record = true;
    }
    Params::CleanInfos(id);
    NginxSingleMainConf site = SitesBuilder::Run(id, true, true, true).site;
    SitesBuilder::UninstallSiteName(site);
    if (in_record) site.*(f.member) = stored;
    return SitesBuilder::buildSite(site);
  }

  std::string Nginx() const {
    return "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
           " -g 'pid " + t("/run/nginx.pid") + ";'";
  }

  // The slot a file belongs to (a number in its name), or 0.
  static std::int64_t SlotOf(const std::string& path, std::size_t slots) {
    static const RE2 number("([0-9]+)");
    re2::StringPiece rest(path);
    std::string n;
    while (RE2::FindAndConsume(&rest, number, &n)) {
      const std::int64_t v = std::stoll(n);
      if (v >= kFirstSlot && v < kFirstSlot + static_cast<std::int64_t>(slots)) return v;
    }
    return 0;
  }

  static std::string Normalized(std::string path, std::int64_t id) {
    RE2::GlobalReplace(&path, "(^|[^0-9])" + std::to_string(id) + "([^0-9]|$)", "\\1{ID}\\2");
    return path;
  }

  // The server files of a slot (the rest of its files hang on them).
  std::vector<std::string> ServerFiles(std::int64_t id) const {
    return {t(fmt::format("/etc/nginx/reverse.d/0-{}.conf", id)),
            t(fmt::format("/etc/nginx/stream.d/0-{}.conf", id))};
  }

  // nginx's answer on the live tree: the dump, or nullopt and its error.
  std::optional<std::string> Dump(std::string& error) {
    const std::string err = t("/nginx-T.err");
    std::string dump = testsupport::Capture(Nginx() + " -T 2>" + err);
    error = testsupport::ReadFile(err);
    if (error.find("test is successful") == std::string::npos) return std::nullopt;
    return dump;
  }

  // For an error that names no file: the first slot whose server files,
  // put back one slot after the other, make nginx fail; 0 when none does.
  std::int64_t FailingSlot(std::size_t slots) {
    std::vector<std::string> aside;
    for (std::int64_t id = kFirstSlot; id < kFirstSlot + static_cast<std::int64_t>(slots); ++id) {
      for (const auto& f : ServerFiles(id)) {
        if (fs::exists(f)) fs::rename(f, f + ".aside"), aside.push_back(f);
      }
    }
    std::int64_t found = 0;
    std::string error;
    for (std::int64_t id = kFirstSlot; id < kFirstSlot + static_cast<std::int64_t>(slots); ++id) {
      for (const auto& f : ServerFiles(id)) {
        if (fs::exists(f + ".aside")) fs::rename(f + ".aside", f);
      }
      if (!Dump(error)) {
        found = id;
        break;
      }
    }
    for (const auto& f : aside) {
      if (fs::exists(f + ".aside")) fs::rename(f + ".aside", f);
    }
    return found;
  }

  // One "nginx -T" over the live tree, taking out the sites whose files
  // nginx refuses until it reads the whole. The files it read, by slot
  // (0: files of no slot); `refused` gets the slots taken out.
  std::map<std::int64_t, SiteRead> ReadLiveTree(std::size_t slots,
                                                std::map<std::int64_t, std::string>& refused,
                                                std::vector<std::string>& failures) {
    static const RE2 in_file(R"re(\[emerg\] (.*) in (/[^:]+):[0-9]+)re");
    for (std::size_t round = 0; round <= slots; ++round) {
      std::string error;
      if (const auto dump = Dump(error)) return Parse(*dump, slots, failures);
      std::string message, file;
      std::int64_t slot = 0;
      if (RE2::PartialMatch(error, in_file, &message, &file)) {
        slot = SlotOf(file, slots);
      } else {
        message = error.substr(0, error.find('\n'));
        slot = FailingSlot(slots);
      }
      if (slot == 0) {
        failures.push_back("nginx refused the tree, not for one site: " + error);
        return {};
      }
      refused[slot] = message;
      NginxSingleMainConf gone;
      gone.ID = slot;
      SitesBuilder::UninstallSiteName(gone);
    }
    failures.push_back("nginx -T kept failing");
    return {};
  }

  std::map<std::int64_t, SiteRead> Parse(const std::string& dump, std::size_t slots,
                                         std::vector<std::string>& failures) {
    static const RE2 header("(?m)^# configuration file (.+):$");
    std::map<std::int64_t, SiteRead> out;
    re2::StringPiece rest(dump);
    std::string path;
    std::set<std::string> seen;
    while (RE2::FindAndConsume(&rest, header, &path)) {
      if (!seen.insert(path).second || !fs::is_regular_file(path)) continue;
      std::string error;
      const std::string text = testsupport::ReadFile(path);
      const auto entries = testsupport::ReadNginxConf(text, error);
      if (!entries) {
        failures.push_back(fmt::format("{}: nginx read it, the test cannot: {}", path, error));
        continue;
      }
      const std::int64_t slot = SlotOf(path, slots);
      SiteRead& site = out[slot];
      Counts& counts = site.files[slot == 0 ? path : Normalized(path, slot)];
      site.reached = site.reached || Lower(text).find("x-pwned") != std::string::npos;
      for (const testsupport::ConfEntry& e : *entries) {
        // The payload's words standing on their own, anywhere: its directive,
        // arguments split off a value, or names in Lua code.
        const bool marker = std::any_of(e.args.begin(), e.args.end(), [](const std::string& a) {
          return Lower(a) == "x-pwned" || Lower(a) == "lua:pwned";
        });
        if (marker) site.markers.push_back(path + ": " + e.where);
        ++counts[e.where];
      }
    }
    return out;
  }

  nginxtest::NginxRoot t;
};

int CountOf(const FileCounts& counts, const std::string& file, const std::string& where) {
  const auto f = counts.find(file);
  if (f == counts.end()) return 0;
  const auto it = f->second.find(where);
  return it == f->second.end() ? 0 : it->second;
}

// Every directive of `got` beyond those of the field's reference build and
// of the site without the field (what a left-out value falls back to).
std::vector<std::string> Added(const SiteRead& got, const FileCounts& reference,
                               const FileCounts& without) {
  std::vector<std::string> out;
  for (const auto& where : got.markers) out.push_back("the payload's words as words: " + where);
  for (const auto& [file, counts] : got.files) {
    for (const auto& [where, n] : counts) {
      const int had = std::max(CountOf(reference, file, where), CountOf(without, file, where));
      if (n > had) out.push_back(fmt::format("{} in {}", where, file));
    }
  }
  return out;
}

TEST_P(InjectionTable, NoFieldAddsADirective) {
  const SiteKind& kind = *GetParam().kind;
  const auto fields = TextFields();
  ASSERT_FALSE(fields.empty());

  // The rows: the site with no field set, then for each field its plain
  // value and its payloads.
  std::vector<Row> rows{{nullptr, nullptr, ""}};
  std::size_t index = 0;
  for (const TextField& f : fields) {
    if (Generated().count(f.name) > 0) continue;
    if (index++ % kind.parts != GetParam().part) continue;
    const std::string plain = Plain(f.name);
    rows.push_back({&f, nullptr, plain});
    for (const Payload* p : GetParam().payloads) rows.push_back({&f, p, plain + p->text});
  }

  std::map<std::string, FileCounts> reference;  // field ("" for none) -> its plain build
  std::vector<std::string> failures;
  std::size_t refused = 0, read_rows = 0;
  std::string refusals;
  std::set<std::string> reached;  // fields whose payload got into a file nginx read
  for (std::size_t first = 0; first < rows.size(); first += kind.batch) {
    const std::size_t count = std::min(kind.batch, rows.size() - first);
    std::map<std::int64_t, const Row*> slots;
    std::map<std::int64_t, std::string> failed;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t id = kFirstSlot + static_cast<std::int64_t>(i);
      slots[id] = &rows[first + i];
      const SitesBuilder::BuildResult built = Build(id, rows[first + i]);
      ASSERT_FALSE(HasFatalFailure());
      if (!built.ok) failed[id] = built.error;
    }
    std::vector<std::string> tree_failures;
    auto read = ReadLiveTree(count, failed, tree_failures);
    if (!tree_failures.empty()) {
      failures.insert(failures.end(), tree_failures.begin(), tree_failures.end());
      break;
    }
    std::string batch;
    for (const auto& [id, row] : slots) {
      const std::string field = row->field == nullptr ? "" : row->field->name;
      const std::string shown =
          fmt::format("type {}{} field {} payload {} (value \"{}\")", kind.type,
                      kind.maintenance ? " (maintenance)" : "", field.empty() ? "(none)" : field,
                      row->payload ? row->payload->name : "(none)", Shown(row->value));
      batch += "\n    " + shown;
      if (failed.count(id) > 0) {
        refusals += fmt::format("  refused: {}: {}\n", shown, Shown(failed[id], 200));
        if (row->field == nullptr) {
          failures.push_back(fmt::format("the plain site fails: {}", failed[id]));
        } else if (row->payload == nullptr) {
          // The field's rows compare with the site without the field.
          reference[field] = reference[""];
        }
        ++refused;
        continue;
      }
      const SiteRead& mine = read[id];
      if (row->payload == nullptr) {
        reference[field] = mine.files;
        continue;
      }
      ++read_rows;
      if (mine.reached) reached.insert(field);
      const auto added = Added(mine, reference[field], reference[""]);
      if (!added.empty()) {
        std::string list;
        for (const auto& a : added) list += "\n    " + a;
        failures.push_back(fmt::format("{}: nginx reads more than the value:{}", shown, list));
      }
    }
    // The files of no site (maps, lists of all sites) hold the values of the
    // whole batch.
    if (!read[0].markers.empty()) {
      std::string where;
      for (const auto& place : read[0].markers) where += "\n    " + place;
      failures.push_back("a file of no site has the payload's words as words:" + where +
                         "\n  batch:" + batch);
    }
  }
  std::string names;
  for (const auto& f : reached) names += " " + f;
  std::cerr << fmt::format("{}: {} rows, {} refused, {} read by nginx\n{}  reached the text:{}\n",
                           GetParam().name, rows.size(), refused, read_rows, refusals, names);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(SiteTypes, InjectionTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
