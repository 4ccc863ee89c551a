/*
 * Checks how ConfigureArguments() turns the text of "nginx -V" into a map of features, keeps that
 * map in a state file and reuses it, and how the GeoIP map file follows from a stored map, a
 * setting and a database file. The tests share a fixture whose files lie below a temporary root. A
 * test stores a map or puts a scripted nginx in place, makes the call, then compares what was
 * returned or written, often together with the log of nginx runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Features = std::map<std::string, std::string>;

// A private root with EnableNginx on. Stub() puts an nginx first through
// REVERSE_PROXY_PROGRAM_DIRS that records each run and prints `output`.
class FeaturesTest : public ::testing::Test {
 protected:
  FeaturesTest() { sockets::SET_INFO_INT("EnableNginx", 1); }
  // The environment belongs to the whole process, so a leftover value would point later tests at
  // this root's stubs.
  ~FeaturesTest() override { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }

  // The output goes through a file that the script prints with cat, so quotes in a sample such as
  // --with-cc-opt='-O2 -g' need no shell escaping. It is sent to standard error, where nginx
  // writes its -V text.
  void Stub(const std::string& output, int status = 0) {
    fs::create_directories(root_("/stubs"));
    WriteFile(root_("/nginx-V.txt"), output);
    const std::string path = root_("/stubs/nginx");
    WriteFile(path, "#!/bin/sh\necho \"nginx $*\" >> " + root_("/calls") + "\ncat " +
                        root_("/nginx-V.txt") + " >&2\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root_("/stubs").c_str(), 1);
  }
  // Empty text stands for no run, since the stub's first run creates the log.
  std::string Calls() const { return ReadFile(root_("/calls")); }
  std::string State() const { return root_(std::string(kConfigureArgsFile)); }

  testsupport::TempRoot root_;
};

TEST_F(FeaturesTest, RealNginxGivesBuiltInAndDynamicModules) {
  ::umask(0);  // the file's own mode must be 0644, not widened by a umask
  // No state file exists yet, so this call builds the map and writes the file while the umask is
  // 0. A file created with mode 0666 would then keep it and fail the mode check below.
  const Features f = ConfigureArguments();
  ::umask(022);
  for (const char* key :
       {"http_v2_module", "threads", "http_sub_module", "http_ssl_module", "ngx_http_modsecurity",
        "srcache-nginx-module", "ngx_http_geoip2_module", "ngx_dav_ext_module",
        "ngx_fancyindex_module", "ngx-stream-js", "lua-nginx-module", "stream"}) {
    EXPECT_TRUE(f.contains(key)) << key;
  }
  // The http njs module is installed but never loaded: not offered either.
  for (const char* key : {"nginx-module-vts", "pagespeed-ngx", "ipv6", "ngx-http-js"}) {
    EXPECT_FALSE(f.contains(key)) << key;
  }
  EXPECT_EQ(futils::GobFileGet(State()), f);
  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Written by rename: no other file is left beside it (the settings
  // directory of the fixture's setting is).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_("/etc/zelmar-core"))) {
    if (!e.is_directory()) names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"nginx_configure_args.gob"});

  // The next call reads the file and runs no nginx.
  Stub("configure arguments: --with-other_module\n");
  // The stub would offer other_module, so an equal map together with an empty log shows that the
  // answer came from the file.
  EXPECT_EQ(ConfigureArguments(), f);
  EXPECT_EQ(Calls(), "");
}

TEST_F(FeaturesTest, ArgumentRules) {
  Stub(
      "nginx version: nginx/1.25.3\n"
      "built with OpenSSL 3.0.2 15 Mar 2022\n"
      "configure arguments:  --with-http_v2_module --with-ipv6 --with-file-aio"
      " --add-module=../srcache-nginx-module-0.33 --add-module=../ngx_dav_ext_module"
      " --with-openssl=../openssl-3.0.11 --add-module=/build/nginx-module-vts-0.2.2"
      " --add-module=../incubator-pagespeed-ngx-1.13.35.2-stable"
      " --add-module=../ngx_http_geoip2_module-3.4/ --with-cc-opt='-O2 -g'\n"
      "configure arguments: --with-never_read_module\n");
  const Features f = ConfigureArguments();
  // The "--with-" prefix is dropped, and an argument without a version gets "OK". A version at the
  // end of a path becomes the value: "../srcache-nginx-module-0.33" gives "0.33", also before a
  // trailing slash. The vts and pagespeed modules get "1.0" whatever their directory says.
  // Arguments are split at blanks even inside quotes, hence the key "cc-opt='-O2".
  const Features want = {
      {"http_v2_module", "OK"},
      {"file-aio", "OK"},
      {"srcache-nginx-module", "0.33"},
      {"ngx_dav_ext_module", "OK"},
      {"openssl", "3.0.11"},
      {"nginx-module-vts", "1.0"},
      {"pagespeed-ngx", "1.0"},
      {"ngx_http_geoip2_module", "3.4"},
      {"cc-opt='-O2", "OK"},
  };
  // Compared key by key, because the dynamic modules add entries that are not listed here.
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(f.contains(key)) << key;
    EXPECT_EQ(f.at(key), value) << key;
  }
  EXPECT_FALSE(f.contains("ipv6"));  // too short to be a feature
  // It stands on a second "configure arguments:" line, and the first one alone is read.
  EXPECT_FALSE(f.contains("never_read_module"));
  // The dynamic modules join the map; a version from the arguments stays.
  EXPECT_EQ(f.at("ngx_http_modsecurity"), "OK");
  EXPECT_EQ(Calls(), "nginx -V\n");
  EXPECT_EQ(futils::GobFileGet(State()), f);
}

TEST_F(FeaturesTest, StateFileOfMoreThanThreeEntriesIsTrusted) {
  struct Case {
    const char* name;
    Features stored;
    bool runs_nginx;
  };
  const std::vector<Case> cases = {
      {"three entries are rebuilt", {{"a", "OK"}, {"b", "OK"}, {"c", "OK"}}, true},
      {"four entries are kept", {{"a", "OK"}, {"b", "OK"}, {"c", "OK"}, {"d", "OK"}}, false},
  };
  for (const Case& c : cases) {
    // The stub appends to its log, so the run of the previous case would otherwise count for this
    // one.
    fs::remove(root_("/calls"));
    fs::create_directories(root_("/etc/zelmar-core"));
    ASSERT_TRUE(futils::GobFilePut(State(), c.stored).has_value());
    Stub("configure arguments: --with-threads --with-http_sub_module\n");
    const Features f = ConfigureArguments();
    EXPECT_EQ(Calls().empty(), !c.runs_nginx) << c.name;
    EXPECT_EQ(f == c.stored, !c.runs_nginx) << c.name;
    EXPECT_EQ(f.contains("threads"), c.runs_nginx) << c.name;
  }
}

// In the disabled case the output is usable, so the setting alone stops the run. The other two
// cases do run nginx and still must leave no file that a later call would read.
TEST_F(FeaturesTest, NothingIsStoredWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    int enable;
    const char* calls;
  };
  const std::vector<Case> cases = {
      {"nginx disabled", "configure arguments: --with-threads\n", 0, 0, ""},
      {"nginx fails", "nginx: [emerg] broken\n", 1, 1, "nginx -V\n"},
      {"no configure line", "nginx version: nginx/1.22.1\n", 0, 1, "nginx -V\n"},
  };
  for (const Case& c : cases) {
    fs::remove(root_("/calls"));
    sockets::SET_INFO_INT("EnableNginx", c.enable);
    Stub(c.output, c.status);
    EXPECT_EQ(ConfigureArguments(), Features{}) << c.name;
    EXPECT_EQ(Calls(), c.calls) << c.name;
    EXPECT_FALSE(futils::FileExists(State())) << c.name;
  }
}

TEST_F(FeaturesTest, GeoIPMapFollowsModuleSettingAndDatabase) {
  struct Case {
    const char* name;
    bool module;
    int update;
    bool database;
    bool active;
  };
  const std::vector<Case> cases = {
      {"all there", true, 1, true, true},
      {"updates off", true, 0, true, false},
      {"no database", true, 1, false, false},
      {"no module", false, 1, true, false},
  };
  for (const Case& c : cases) {
    // Four filler entries exceed the limit of three, so the stored map is taken as it stands. With
    // fewer, the map would be rebuilt from whatever nginx is found, and c.module would no longer
    // decide.
    Features stored = {{"a", "OK"}, {"b", "OK"}, {"c", "OK"}, {"d", "OK"}};
    if (c.module) stored["ngx_http_geoip2_module"] = "OK";
    fs::create_directories(root_("/etc/zelmar-core"));
    ASSERT_TRUE(futils::GobFilePut(State(), stored).has_value());
    sockets::SET_INFO_INT("EnableGeoipUpdate", c.update);
    const std::string db = root_("/usr/local/share/GeoIP/GeoLite2-Country.mmdb");
    // An earlier case may have left its database here.
    fs::remove(db);
    if (c.database) {
      fs::create_directories(fs::path(db).parent_path());
      // One byte is enough for the active case, so no real database is needed.
      WriteFile(db, "x");
    }
    EXPECT_EQ(IsModuleGeoIP(), c.active) << c.name;

    GeoIPMainConfig(root_("/etc/nginx"));
    const std::string text = ReadFile(root_("/etc/nginx/maps.d/00_GeoIP.map"));
    if (c.active) {
      // A match of rfind at position 0 means "starts with"; the rest of the header line is left
      // open.
      EXPECT_EQ(text.rfind("#\tModule GeoIP2 [OK] ", 0), 0u) << c.name << text;
      EXPECT_EQ(text.substr(text.find('\n')),
                "\n\tgeoip2 " + db +
                    " {\n\t\t$geoip2_data_country_code source=$remote_addr country iso_code;\n\t}")
          << c.name;
    } else {
      EXPECT_EQ(text.rfind("#\tModule GeoIP2 [FALSE] ", 0), 0u) << c.name << text;
      // The inactive file is the header alone, without a newline, so the geoip2 block written by
      // the first case must be gone.
      EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace nginxtools
