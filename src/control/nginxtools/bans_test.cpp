/*
 * Runs BanCertificates against a database and directories below a temporary root and compares the
 * map files it leaves. Covered are the patterns made from names, the choice of site and tree, and
 * the different outcomes of a failed query and an unopenable database. The first test also has the
 * installed nginx parse the maps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/exec.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

struct Ban {
  std::string name;
  int site;
  int enabled;
};

// Creates the table and fills it over the read-write connection. It can run once per root, since a
// second CREATE TABLE would fail. The ASSERT macros need a void function, and a failed one leaves
// only this helper, not the calling test.
void CreateBans(const std::vector<Ban>& bans) {
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_TRUE((*db)
                  ->Exec("CREATE TABLE nginx_clients_bans (ID INTEGER PRIMARY KEY, "
                         "ClientName TEXT, serviceid INTEGER, enabled INTEGER)")
                  .has_value());
  for (const Ban& b : bans) {
    ASSERT_TRUE((*db)
                    ->Exec("INSERT INTO nginx_clients_bans (ClientName, serviceid, enabled) "
                           "VALUES (?, ?, ?)",
                           b.name, b.site, b.enabled)
                    .has_value());
  }
}

TEST(BanCertificates, PatternsFromBannedNamesAndNginxAcceptsThem) {
  testsupport::TempRoot root;
  fs::create_directories(root("/home/zelmar/SQLITE"));
  // For site 3 only the first three rows reach the map: the others are too short, hold a quote, a
  // line break or a final backslash, are disabled or belong to site 4.
  CreateBans({
      {"*.example", 3, 1},
      {"  Bad Client  ", 3, 1},
      {"a[0-9]+\\.corp", 3, 1},  // already a pattern: as it is, no tab
      {"x", 3, 1},               // too short
      {"evil\" 1; default 1; \"", 3, 1},
      {"ends\\", 3, 1},
      {"line\nbreak", 3, 1},
      {"disabled.example", 3, 0},
      {"other.site", 4, 1},
  });
  BanCertificates(3, true);
  const std::string path = root("/etc/nginx-temp/builder/maps.d/03_BanClientCerts.map");
  EXPECT_EQ(ReadFile(path),
            "map $ssl_client_s_dn $deny_client_cert3 {\n"
            "\t\"~CN=.*?\\.example\" 1;\n"
            "\t\"~CN=Bad\\s+Client\" 1;\n"
            "\"~CN=a[0-9]+\\.corp\" 1;\n"
            "\tdefault 0;\n"
            "}\n");

  // With staging off the same call writes below /etc/nginx, and site 4 gets only its own ban.
  BanCertificates(4, false);
  EXPECT_NE(ReadFile(root("/etc/nginx/maps.d/04_BanClientCerts.map"))
                .find("\t\"~CN=other\\.site\" 1;\n\tdefault 0;\n}\n"),
            std::string::npos);

  // The map is valid nginx text.
  fs::create_directories(root("/run"));
  // The map directive is valid only inside the http block, so both files are included there.
  WriteFile(root("/nginx.conf"), LoadModuleLines() + "events {}\nhttp {\n  include " + path +
                                     ";\n  include " +
                                     root("/etc/nginx/maps.d/04_BanClientCerts.map") + ";\n}\n");
  futils::RunSpec spec;
  spec.argv = {"/usr/sbin/nginx",
               "-t",
               "-p",
               root.path() + "/",
               "-c",
               root("/nginx.conf"),
               "-g",
               "pid " + root("/run/nginx.pid") + ";"};
  spec.timeout = std::chrono::seconds(30);
  const futils::RunOutcome out = futils::RunProcess(spec);
  EXPECT_TRUE(out.ok()) << out.output;
}

TEST(BanCertificates, FailingQueryLeavesTheFileAlone) {
  testsupport::TempRoot root;
  fs::create_directories(root("/home/zelmar/SQLITE"));
  const std::string path = root("/etc/nginx/maps.d/07_BanClientCerts.map");
  WriteFile(path, "previous\n");
  BanCertificates(7, false);  // nginx.db has no table of bans
  EXPECT_EQ(ReadFile(path), "previous\n");
}

TEST(BanCertificates, UnopenableDatabaseGivesAnEmptyMap) {
  testsupport::TempRoot root;
  // A file where the database directory belongs: nothing can be opened.
  fs::create_directories(root("/home/zelmar"));
  WriteFile(root("/home/zelmar/SQLITE"), "");
  // Id 0 is used like any other id and shows in both the file name and the variable.
  BanCertificates(0, false);
  EXPECT_EQ(ReadFile(root("/etc/nginx/maps.d/00_BanClientCerts.map")),
            "map $ssl_client_s_dn $deny_client_cert0 {\n\tdefault 0;\n}\n");
}

}  // namespace
}  // namespace nginxtools
