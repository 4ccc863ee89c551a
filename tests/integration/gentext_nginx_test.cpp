// The generated-text module against the real nginx: random byte strings
// (seeded, so a failure comes back the same) go through the checks and the
// quoting (both quotes) into add_header, server_name, proxy_set_header and
// set lines. Each
// value is either refused by the module or accepted by "nginx -t"; an
// add_header value also comes back byte for byte in a served response. All
// values go into one configuration; only a failing configuration is bisected
// down to the values nginx refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/modules.h"
#include "core/futils/exec.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "support/support.h"

namespace {

using std::string_literals::operator""s;

enum class Kind { kAddHeader, kServerName, kProxySetHeader, kSet, kAddHeaderSingleQuoted };
constexpr Kind kKinds[] = {Kind::kAddHeader, Kind::kServerName, Kind::kProxySetHeader, Kind::kSet,
                           Kind::kAddHeaderSingleQuoted};
constexpr const char* kKindNames[] = {"add_header", "server_name", "proxy_set_header", "set",
                                      "add_header in single quotes"};
constexpr int kKindCount = std::size(kKinds);
constexpr int kPort = 18480;
// Values per location (or server block), to keep responses and hashes small.
constexpr std::size_t kBatch = 100;

struct Probe {
  Kind kind;
  std::size_t index;  // into the values
  std::string token;  // the quoted value as it stands in the line
};

std::uint64_t Seed() {
  if (const char* s = std::getenv("GENTEXT_SEED"); s != nullptr)
    return std::strtoull(s, nullptr, 10);
  return 20261214;
}

// Byte strings that lean towards what nginx's tokenizer, its quoting and
// its name checks treat specially.
std::vector<std::string> Values(std::uint64_t seed, std::size_t count) {
  std::vector<std::string> out = {
      "",    " ",     "\\",    "\"",  "'",     "\\\"", "a\\tb",        "\\n",         "${x}",
      "#",   "a#b",   "{",     "}",   ";",     "*.",   "*.a",          "a.*",         ".a",
      "..",  ".",     "*",     "~",   "~(",    "~^a$", "~(?<host>.*)", "~^(?P<x>a)$", "a\\",
      "\t",  "\x7f",  "\xff",  "a b", "*.a.*", "a*b",  "~\\",          "~a{2,1}",     "~(?i)A",
      "\\x", "a\\\\", "\"a\"", "'a'", "~*",    ".*",   "*.*",          "a..b",        "~a**"};
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789.-_";
  const std::string special = " \"'\\;{}#$\t()*~/.,=:|?[]^+<>!@&%";
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t roll = pick(100);
    const std::size_t len = roll < 70 ? pick(25) : roll < 97 ? 25 + pick(56) : 3990 + pick(110);
    std::string v;
    if (pick(10) == 0) v.push_back("~*."[pick(3)]);
    while (v.size() < len) {
      const std::size_t k = pick(100);
      if (k < 45) {
        v.push_back(plain[pick(plain.size())]);
      } else if (k < 75) {
        v.push_back(special[pick(special.size())]);
      } else if (k < 80) {
        const std::size_t c = pick(33);
        v.push_back(static_cast<char>(c == 32 ? 0x7f : c));
      } else {
        v.push_back(static_cast<char>(0x80 + pick(128)));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The value as a C string literal, for failure messages.
std::string Shown(std::string_view v) { return testsupport::Shown(v); }

// The module's answer: the quoted token, or nothing when it refuses the value.
std::optional<std::string> Through(Kind kind, std::string_view v) {
  const futils::Result<> ok =
      kind == Kind::kServerName ? futils::CheckServerName(v) : futils::CheckNginxValue(v);
  if (!ok) return std::nullopt;
  return kind == Kind::kAddHeaderSingleQuoted ? futils::NginxSingleQuote(v) : futils::NginxQuote(v);
}

class GentextNginx {
 public:
  explicit GentextNginx(const testsupport::TempRoot& root) : root_(root) {
    for (const char* d : {"/etc/nginx", "/var/log/nginx", "/var/lib/nginx", "/run"}) {
      std::filesystem::create_directories(root_(d));
    }
  }

  std::string Conf(const std::vector<Probe>& probes) const {
    const std::string lib = root_("/var/lib/nginx");
    std::string c =
        nginxtools::LoadModuleLines() + "error_log " + root_("/var/log/nginx/error.log") +
        ";\nworker_processes 1;\nevents { worker_connections 64; }\nhttp {\n"
        "  access_log off;\n  client_body_temp_path " +
        lib + "/body;\n  proxy_temp_path " + lib + "/proxy;\n  fastcgi_temp_path " + lib +
        "/fastcgi;\n  uwsgi_temp_path " + lib + "/uwsgi;\n  scgi_temp_path " + lib +
        "/scgi;\n"
        // As the main configuration sizes them, with room for the many names.
        "  server_names_hash_bucket_size 128;\n  server_names_hash_max_size 16384;\n"
        "  proxy_headers_hash_bucket_size 128;\n  proxy_headers_hash_max_size 1024;\n";
    std::vector<const Probe*> of[kKindCount];
    for (const Probe& p : probes) of[static_cast<int>(p.kind)].push_back(&p);
    c += fmt::format("  server {{\n    listen 127.0.0.1:{};\n    server_name probe.test;\n", kPort);
    for (Kind kind :
         {Kind::kAddHeader, Kind::kAddHeaderSingleQuoted, Kind::kProxySetHeader, Kind::kSet}) {
      const auto& list = of[static_cast<int>(kind)];
      for (std::size_t b = 0; b < list.size(); b += kBatch) {
        c += fmt::format("    location = /{}/{} {{\n", static_cast<int>(kind), list[b]->index);
        for (std::size_t i = b; i < list.size() && i < b + kBatch; ++i) {
          const Probe& p = *list[i];
          switch (kind) {
            case Kind::kAddHeader:
            case Kind::kAddHeaderSingleQuoted:
              c += fmt::format("      add_header X-G{} {} always;\n", p.index, p.token);
              break;
            case Kind::kProxySetHeader:
              c += fmt::format("      proxy_set_header X-G{} {};\n", i - b, p.token);
              break;
            default:
              c += fmt::format("      set $g {};\n", p.token);
          }
        }
        c += "      return 204;\n    }\n";
      }
    }
    c += "  }\n";
    const auto& names = of[static_cast<int>(Kind::kServerName)];
    for (std::size_t b = 0; b < names.size(); b += kBatch) {
      c += fmt::format("  server {{\n    listen 127.0.0.1:{};\n", kPort);
      for (std::size_t i = b; i < names.size() && i < b + kBatch; ++i) {
        c += fmt::format("    server_name {};\n", names[i]->token);
      }
      c += "  }\n";
    }
    return c + "}\n";
  }

  futils::RunOutcome Nginx(const std::vector<Probe>& probes, std::vector<std::string> extra) const {
    testsupport::WriteFile(root_("/etc/nginx/nginx.conf"), Conf(probes));
    futils::RunSpec spec;
    spec.argv = {"/usr/sbin/nginx",
                 "-c",
                 root_("/etc/nginx/nginx.conf"),
                 "-e",
                 root_("/var/log/nginx/error.log"),
                 "-g",
                 "pid " + root_("/run/nginx.pid") + ";"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.timeout = std::chrono::seconds(60);
    return futils::RunProcess(spec);
  }

  // The probes nginx refuses, each alone or, when only a group fails
  // together, the group.
  void Bisect(const std::vector<Probe>& probes, std::vector<std::vector<Probe>>& bad,
              std::string& why) const {
    if (bad.size() >= 20) return;
    const futils::RunOutcome out = Nginx(probes, {"-t"});
    if (out.ok()) return;
    if (probes.size() == 1) {
      bad.push_back(probes);
      why += out.output.substr(0, 300) + "\n";
      return;
    }
    const std::size_t half = probes.size() / 2;
    const std::vector<Probe> left(probes.begin(), probes.begin() + half);
    const std::vector<Probe> right(probes.begin() + half, probes.end());
    const std::size_t before = bad.size();
    Bisect(left, bad, why);
    Bisect(right, bad, why);
    if (bad.size() == before) {
      bad.push_back(probes);
      why += "only together: " + out.output.substr(0, 300) + "\n";
    }
  }

 private:
  const testsupport::TempRoot& root_;
};

// One HTTP/1.0 exchange on loopback; the whole answer.
std::string Fetch(const std::string& path) {
  return testsupport::HttpGet(kPort, path, "probe.test");
}

TEST(GentextNginx, ValuesTheModuleAcceptsPassNginxAndComeBackUnchanged) {
  testsupport::TempRoot root;
  GentextNginx nginx(root);
  const std::uint64_t seed = Seed();
  const std::vector<std::string> values = Values(seed, 3000);

  std::vector<Probe> probes;
  std::size_t refused[kKindCount] = {};
  for (Kind kind : kKinds) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A server name is a host name, not a text: keep within the hash
      // bucket of the main configuration (128 bytes).
      if (kind == Kind::kServerName && values[i].size() > 64) continue;
      if (auto token = Through(kind, values[i])) {
        probes.push_back({kind, i, std::move(*token)});
      } else {
        ++refused[static_cast<int>(kind)];
      }
    }
  }
  // The module must let ordinary values through, or the test proves nothing.
  for (Kind kind : kKinds) {
    EXPECT_LT(refused[static_cast<int>(kind)], values.size() / 2)
        << kKindNames[static_cast<int>(kind)];
  }

  std::vector<std::vector<Probe>> bad;
  std::string why;
  nginx.Bisect(probes, bad, why);
  for (const auto& group : bad) {
    std::string shown;
    for (const Probe& p : group) {
      shown += fmt::format(" {} {} -> {};", kKindNames[static_cast<int>(p.kind)],
                           Shown(values[p.index]), Shown(p.token));
    }
    ADD_FAILURE() << "seed " << seed << ": nginx refuses what the module accepted:" << shown;
  }
  if (!bad.empty()) {
    ADD_FAILURE() << why;
    return;
  }

  const futils::RunOutcome started = nginx.Nginx(probes, {});
  ASSERT_TRUE(started.ok()) << started.output;
  std::size_t checked = 0;
  std::vector<const Probe*> headers;
  for (Kind kind : {Kind::kAddHeader, Kind::kAddHeaderSingleQuoted}) {
    headers.clear();
    for (const Probe& p : probes) {
      if (p.kind == kind) headers.push_back(&p);
    }
    for (std::size_t b = 0; b < headers.size(); b += kBatch) {
      const std::string answer =
          Fetch(fmt::format("/{}/{}", static_cast<int>(kind), headers[b]->index));
      const std::size_t end = answer.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
      const std::string head = answer.substr(0, end + 2);
      for (std::size_t i = b; i < headers.size() && i < b + kBatch; ++i) {
        const std::string& v = values[headers[i]->index];
        const std::string name = fmt::format("\r\nX-G{}: ", headers[i]->index);
        const std::size_t at = head.find(name);
        if (v.empty()) {
          // nginx sends no header for an empty value.
          EXPECT_EQ(at, std::string::npos);
          continue;
        }
        ASSERT_NE(at, std::string::npos) << "seed " << seed << ": no header for " << Shown(v);
        const std::size_t from = at + name.size();
        const std::string got = head.substr(from, head.find("\r\n", from) - from);
        EXPECT_EQ(got, v) << "seed " << seed << ": " << Shown(got) << " for " << Shown(v);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, values.size());
  RecordProperty("probes", static_cast<int>(probes.size()));
  RecordProperty("headers_checked", static_cast<int>(checked));
  const std::int64_t pid = futils::StrToInt64(testsupport::ReadFile(root("/run/nginx.pid")));
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
}

}  // namespace
