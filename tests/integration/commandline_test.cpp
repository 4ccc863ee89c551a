// The executable as a command-line tool: flag forms, exit statuses and a
// few one-shot actions on a private root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.h"

namespace {

struct Ran {
  std::string out;  // standard output, then "rc=<status>"
  std::string err;
};

Ran Exe(const testsupport::TempRoot& root, const std::string& args) {
  const std::string err_file = root("/stderr.txt");
  // Some actions add users or register services: never on the host.
  testsupport::StubHostPrograms(root);
  Ran r;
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
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.args;
  }
  EXPECT_NE(Exe(root, "-h").err.find("  -systemd\n"), std::string::npos);

  // Values too short to act: no action, the process goes on to the daemon's
  // single-instance guard (a live process is named in the pid file here).
  std::filesystem::create_directories(root("/run"));
  testsupport::WriteFile(root("/run/reverse-proxy.pid"), std::to_string(::getpid()));
  const Ran r = Exe(root, "-cert-to-site x -waf-report /tmp/short -nginx-single 0");
  EXPECT_EQ(r.out.rfind("An already process exists: " + std::to_string(::getpid()), 0), 0u)
      << r.out << r.err;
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
  EXPECT_NE(r.out.find("\n\t\"ID\": 0,\n"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "rc=0\n");
}

}  // namespace
