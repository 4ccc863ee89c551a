// The ModSecurity helpers of the generated-text module against real nginx
// with libmodsecurity: seeded random values become operands of @streq rules
// and msg texts in one rules file. Each value is either refused by the
// helpers or loads, and a request carrying the operand is refused by its own
// rule, whose logged message is exactly the helper's text. Only a rules file
// nginx refuses is bisected.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "control/nginxtools/modules.h"
#include "core/futils/exec.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "support/support.h"

namespace {

constexpr int kPort = 18486;
constexpr int kUpstream = 18487;
constexpr int kFirstId = 100000;

struct Probe {
  std::size_t index;    // into the values
  std::string operand;  // as written between the quotes
  std::string msg;      // as written between msg:'...'
};

std::uint64_t Seed() {
  if (const char* s = std::getenv("GENTEXT_SEED"); s != nullptr)
    return std::strtoull(s, nullptr, 10);
  return 20261215;
}

// Byte strings leaning towards what ModSecurity's rule parser treats
// specially: quotes, backslashes, macros, commas, blanks, control bytes.
std::vector<std::string> Values(std::uint64_t seed, std::size_t count) {
  std::vector<std::string> out = {"",     " ",    "\\",   "\"",   "'",     "a\\\"",  "a\"",
                                  "%{x}", "100%", "a,b",  "it's", "a\\b",  "a\\\\b", "\\x41",
                                  "a b",  " a",   "a ",   "!a",   "@rx a", "a'b'c",  "\xc3\xa9",
                                  "\xff", "a\tb", "a\nb", "}",    "{",     "#a",     "a;b"};
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789.-_/";
  const std::string special = " \"'\\;{}#$%(),=:|?[]^+<>!@&*~`";
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = 1 + pick(pick(4) == 0 ? 60 : 20);
    std::string v;
    while (v.size() < len) {
      const std::size_t k = pick(100);
      if (k < 50) {
        v.push_back(plain[pick(plain.size())]);
      } else if (k < 85) {
        v.push_back(special[pick(special.size())]);
      } else if (k < 90) {
        v.push_back(static_cast<char>(pick(32)));
      } else {
        v.push_back(static_cast<char>(0x80 + pick(128)));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string Shown(std::string_view v) { return testsupport::Shown(v, v.size()); }

std::string UrlEncoded(std::string_view v) {
  std::string out;
  for (const char c : v) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

// How the message shows in ModSecurity's error line: bytes outside
// printable ASCII as \xHH.
std::string AsLogged(std::string_view msg) {
  std::string out;
  for (const char c : msg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

class ModSecNginx {
 public:
  explicit ModSecNginx(const testsupport::TempRoot& root) : root_(root) {
    for (const char* d : {"/etc/nginx", "/var/log/nginx", "/var/lib/nginx", "/run"}) {
      std::filesystem::create_directories(root_(d));
    }
  }

  futils::RunOutcome Nginx(const std::vector<Probe>& probes, std::vector<std::string> extra) const {
    std::string rules = "SecRuleEngine On\n";
    for (const Probe& p : probes) {
      rules += fmt::format(
          "SecRule ARGS:v \"@streq {}\" \"id:{},phase:1,deny,status:403,log,msg:'{}'\"\n",
          p.operand, kFirstId + p.index, p.msg);
    }
    testsupport::WriteFile(root_("/etc/nginx/rules.conf"), rules);
    const std::string lib = root_("/var/lib/nginx");
    testsupport::WriteFile(
        root_("/etc/nginx/nginx.conf"),
        nginxtools::LoadModuleLines() + "error_log " + root_("/var/log/nginx/error.log") +
            " info;\nworker_processes 1;\nevents { worker_connections 64; }\nhttp {\n"
            "  access_log off;\n  client_body_temp_path " +
            lib + "/body;\n  proxy_temp_path " + lib + "/proxy;\n  fastcgi_temp_path " + lib +
            "/fastcgi;\n  uwsgi_temp_path " + lib + "/uwsgi;\n  scgi_temp_path " + lib +
            "/scgi;\n" +
            fmt::format("  server {{\n    listen 127.0.0.1:{};\n    modsecurity on;\n"
                        "    modsecurity_rules_file {};\n"
                        "    location / {{ proxy_pass http://127.0.0.1:{}; }}\n  }}\n"
                        "  server {{\n    listen 127.0.0.1:{};\n    location / {{ return 200; }}\n"
                        "  }}\n}}\n",
                        kPort, root_("/etc/nginx/rules.conf"), kUpstream, kUpstream));
    futils::RunSpec spec;
    spec.argv = {"/usr/sbin/nginx",
                 "-c",
                 root_("/etc/nginx/nginx.conf"),
                 "-e",
                 root_("/var/log/nginx/error.log"),
                 "-g",
                 "pid " + root_("/run/nginx.pid") + ";"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.timeout = std::chrono::seconds(120);
    return futils::RunProcess(spec);
  }

  void Bisect(const std::vector<Probe>& probes, std::vector<Probe>& bad, std::string& why) const {
    if (bad.size() >= 20) return;
    const futils::RunOutcome out = Nginx(probes, {"-t"});
    if (out.ok()) return;
    if (probes.size() == 1) {
      bad.push_back(probes.front());
      why += out.output.substr(0, 300) + "\n";
      return;
    }
    const std::size_t half = probes.size() / 2;
    Bisect({probes.begin(), probes.begin() + half}, bad, why);
    Bisect({probes.begin() + half, probes.end()}, bad, why);
  }

 private:
  const testsupport::TempRoot& root_;
};

// The status code of one GET on loopback; 0 when no answer came.
int Status(const std::string& target) {
  const std::string answer = testsupport::HttpGet(kPort, target, "probe.test");
  if (answer.size() < 12) return 0;
  return static_cast<int>(futils::StrToInt(answer.substr(9, 3)));
}

TEST(ModSecGentextNginx, AcceptedOperandsAndMessagesLoadAndMatchExactly) {
  testsupport::TempRoot root;
  ModSecNginx nginx(root);
  const std::uint64_t seed = Seed();
  const std::vector<std::string> values = Values(seed, 3000);

  std::vector<Probe> probes;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto operand = futils::ModSecOperand(values[i]);
    // Values that differ only by what the rule parser drops would share a
    // request: keep the first.
    if (!operand || !seen.insert(*operand).second) continue;
    // An empty message is the caller's to replace.
    std::string msg = futils::ModSecMsg(values[i]);
    if (msg.empty()) continue;
    probes.push_back({i, *operand, std::move(msg)});
  }
  // Ordinary values must pass, or the test proves nothing.
  ASSERT_GT(probes.size(), values.size() / 3);

  std::vector<Probe> bad;
  std::string why;
  nginx.Bisect(probes, bad, why);
  for (const Probe& p : bad) {
    ADD_FAILURE() << "seed " << seed << ": nginx refuses " << Shown(values[p.index])
                  << " as operand " << Shown(p.operand) << " msg " << Shown(p.msg);
  }
  if (!bad.empty()) {
    ADD_FAILURE() << why;
    return;
  }

  const futils::RunOutcome started = nginx.Nginx(probes, {});
  ASSERT_TRUE(started.ok()) << started.output;
  for (const Probe& p : probes) {
    // @streq compares with the operand as written: a quote stands as \".
    EXPECT_EQ(Status("/?v=" + UrlEncoded(p.operand)), 403)
        << "seed " << seed << ": no match for " << Shown(values[p.index]);
  }
  const std::string log = testsupport::ReadFile(root("/var/log/nginx/error.log"));
  for (const Probe& p : probes) {
    const std::string id = fmt::format("[id \"{}\"]", kFirstId + p.index);
    const std::size_t at = log.find(id);
    ASSERT_NE(at, std::string::npos)
        << "seed " << seed << ": rule of " << Shown(values[p.index]) << " never logged";
    const std::size_t from = log.find("[msg \"", at);
    ASSERT_NE(from, std::string::npos);
    const std::size_t end = log.find("\"] [", from + 6);
    // The message as the line holds it: the \' of the action stays.
    EXPECT_EQ(log.substr(from + 6, end - from - 6), AsLogged(p.msg))
        << "seed " << seed << ": msg of " << Shown(values[p.index]);
  }
  const std::int64_t pid = futils::StrToInt64(testsupport::ReadFile(root("/run/nginx.pid")));
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
}

}  // namespace
