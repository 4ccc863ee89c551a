// The executable as a command-line tool: flag forms, exit statuses and a
// few one-shot actions on a private root.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

// Runs the built executable through a shell on a temporary root and compares what it prints and
// how it ends. Standard output and exit status share one string, so a single comparison covers
// both, while standard error passes through a file in the root. Tests that need stored data write
// it from the test process first and close their database connections before the executable
// starts.
struct Ran {
  std::string out;  // standard output, then "rc=<status>"
  std::string err;
};

// The arguments go into the shell command unquoted, so callers must pass text that is already fit
// for a shell. Each run overwrites the error file of the run before it on the same root.
Ran Exe(const testsupport::TempRoot& root, const std::string& args) {
  const std::string err_file = root("/stderr.txt");
  // Some actions add users or register services: never on the host.
  testsupport::StubHostPrograms(root);
  Ran r;
  // The variable set in front of the command applies to the executable alone, and $? still holds
  // its status because echo runs directly after it.
  r.out = testsupport::Capture("REVERSE_PROXY_ROOT=" + root.path() +
                               " " RP_BINARY_DIR "/reverse-proxy " + args + " 2>" + err_file +
                               "; echo rc=$?");
  r.err = testsupport::ReadFile(err_file);
  return r;
}

TEST(CommandLine, StatusesAndOutputOfTheFlags) {
  testsupport::TempRoot root;
  const struct {
    std::string args;
    std::string out;
    std::string err_start;
  } cases[] = {
      {"-version", "Version: 1.1.32\nrc=0\n", ""},
      {"--version=true", "Version: 1.1.32\nrc=0\n", ""},
      {"-nosuch", "rc=2\n", "flag provided but not defined: -nosuch\nUsage of reverse-proxy:\n"},
      {"-h", "rc=0\n", "Usage of reverse-proxy:\n"},
      {"-waf-rules", "rc=0\n", ""},
      {"-nginx-single abc", "rc=2\n", "invalid value \"abc\" for flag -nginx-single"},
  };
  for (const auto& c : cases) {
    const Ran r = Exe(root, c.args);
    EXPECT_EQ(r.out, c.out) << c.args << "\n" << r.err;
    // Only the start is compared, so an empty err_start accepts whatever was written to standard
    // error.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.args;
  }
  EXPECT_NE(Exe(root, "-h").err.find("  -systemd\n"), std::string::npos);

  // Values too short to act: no action, the process goes on to the daemon's
  // single-instance guard (a live process is named in the pid file here).
  std::filesystem::create_directories(root("/run"));
  // The test's own pid is certain to be alive, so the guard ends the process; otherwise it would
  // go on as a daemon and the capture would wait for it.
  testsupport::WriteFile(root("/run/reverse-proxy.pid"), std::to_string(::getpid()));
  const Ran r = Exe(root, "-cert-to-site x -waf-report /tmp/short -nginx-single 0");
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("An already process exists: " + std::to_string(::getpid()), 0), 0u)
      << r.out << r.err;
  // The shell's last line, "rc=0" and its newline, is five characters long, so the output can't be
  // too short for this substr.
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "rc=0\n");
}

TEST(CommandLine, FailedSiteBuildPrintsItsErrorAndEndsWithOne) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  const Ran r = Exe(root, "-nginx-single 5 -systemd");
  EXPECT_NE(r.out.find("No listen and interfaces ports defined for type:0"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "rc=1\n");
}

TEST(CommandLine, SiteConfigPrintsTheRecordIndentedWithTabs) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  const Ran r = Exe(root, "-site-config=7");
  EXPECT_EQ(r.out.substr(0, 2), "{\n") << r.out << r.err;
  // No site 7 was stored, and the expected result is still a record, with ID 0, and status 0
  // rather than an error.
  EXPECT_NE(r.out.find("\n\t\"ID\": 0,\n"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "rc=0\n");
}

// The dump flags load the site as a build does (its parameters in nginx.db)
// and print what the generators give it.
TEST(CommandLine, DumpFlagsPrintTheSiteTexts) {
  using futils::PhpValue;
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  nginxsites::FixTables();
  {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
                    "(6,'shop',2,1,'shop.example')"));
    // Type 2 is switched off, so the gzip dump below lists text/html and not image/svg+xml.
    const std::string types = futils::Base64Encode(futils::PhpEncode(
        PhpValue::Map{{"1", PhpValue::Map{{"mime", "text/html"}, {"enable", "1"}}},
                      {"2", PhpValue::Map{{"mime", "image/svg+xml"}, {"enable", "0"}}}}));
    // In these rules "replace" holds the source and "pattern" the target: rule 1 comes out as a
    // rewrite of /old to /new. Rule 2 has a semicolon in its source, which would end the nginx
    // directive early.
    const std::string rules = futils::Base64Encode(futils::PhpEncode(PhpValue::Map{
        {"1", PhpValue::Map{{"enable", 1}, {"replace", "/old"}, {"pattern", "/new"}}},
        {"2", PhpValue::Map{{"enable", 1}, {"replace", "^/x; return 200"}, {"pattern", "/y"}}}}));
    const std::pair<const char*, std::string> params[] = {
        {"gzip", "1"},
        {"gzip_vary", "1"},
        {"gzip_types", types},
        {"rewrite_rules", rules},
        {"default_page", "index.html"},
    };
    for (const auto& [key, value] : params) {
      ASSERT_TRUE(
          (*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (6,?,?)",
                      std::string(key), value));
    }
  }
  // The handle's scope has ended, so the pool can close and the executable opens the database with
  // no connection left here.
  dbpool::CloseAll();

  const Ran gzip = Exe(root, "-nginx-dump-gzip 6");
  EXPECT_EQ(gzip.out,
            "\tgzip on;\n\tgzip_vary on;\n\tgzip_min_length 50;\n\tgzip_proxied any;\n"
            "\tgzip_comp_level 6;\n\tgzip_buffers 4 32k;\n\tgzip_http_version 1.0;\n"
            "\tgzip_types text/html;\n\tgzip_disable \"MSIE [1-6].\";\nrc=0\n")
      << gzip.err;
  // Site 8 has no row and no parameters, which must give an explicit "off" instead of empty
  // output.
  EXPECT_EQ(Exe(root, "-nginx-dump-gzip 8").out, "\tgzip off;\nrc=0\n");

  // The tag in the output carries a source line number that shifts with edits, so it is replaced
  // by a fixed word before comparing.
  std::string rewrites = Exe(root, "-nginx-dump-rewrites 6").out;
  RE2::GlobalReplace(&rewrites, R"(RewriteDirectives\.cpp\[RewriteDirectives\.Build:[0-9]+\])",
                     "TAG");
  // The first rewrite comes from default_page. The count of 2 includes the rule that is left out.
  EXPECT_EQ(rewrites,
            "\n\trewrite ^/$ /index.html permanent;\n#\tTAG 2 rewrite rules\n"
            "\trewrite /old\t/new\tlast;\n"
            "#\trewrite rule 2 left out: source value holds \";\" [^/x; return 200]\nrc=0\n");
}

}  // namespace
