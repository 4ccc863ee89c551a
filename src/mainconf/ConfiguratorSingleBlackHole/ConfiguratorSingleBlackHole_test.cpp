// The default site's interface list from stream_ports and the text of its
// server block, with interfaces whose addresses the test controls: veth
// links in the test's own network namespace, their peers in a second one.
#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/head.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace ConfiguratorSingleBlackHole {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Caller tags carry line numbers: golden texts compare them as "TAG".
std::string Tagless(std::string text) {
  RE2::GlobalReplace(&text, R"([\w.]+\.cpp\[[^\]]*\])", "TAG");
  return text;
}

class BlackHoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    // The peers of the veth links live in a namespace held by a child, so
    // that this namespace shows only the links a test makes.
    ASSERT_TRUE(holder_.ok()) << "holder namespace";
  }
  void TearDown() override { dbpool::CloseAll(); }

  static void Sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
  }
  void AddLink(const std::string& name, const std::string& cidr) {
    Sh("ip link add " + name + " type veth peer name " + name + "p");
    Sh("ip link set " + name + "p netns " + holder_.pid());
    Sh("ip addr add " + cidr + " dev " + name);
    Sh("ip link set " + name + " up");
  }
  static void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  static void Tables() {
    nginxsites::FixTables();
    // Reader handles opened before the tables existed would not see them.
    SqliteConns::RefreshNginxAll();
  }

  NginxStructs::NginxSingleMainConf Site() const {
    NginxStructs::NginxSingleMainConf s;
    s.ID = 3;
    s.Type = 14;
    s.Servicename = "default";
    s.ForceNoCheck = true;
    return s;
  }

  testsupport::TempRoot root_;
  testsupport::NamespaceHolder holder_;
};

TEST_F(BlackHoleTest, InterfaceListFallsBackToEth0WithoutDatabaseOrRows) {
  EXPECT_THAT(allListensInterfaces(), ElementsAre("eth0"));  // no nginx.db
  Tables();
  EXPECT_THAT(allListensInterfaces(), ElementsAre("eth0"));  // no rows
}

TEST_F(BlackHoleTest, InterfaceListIsDistinctInQueryOrder) {
  Tables();
  Exec(
      "INSERT INTO stream_ports (serviceid,interface,port) VALUES "
      "(1,'bh1',80),(2,'bh0',443),(1,'bh1',443)");
  EXPECT_THAT(allListensInterfaces(), ElementsAre("bh0", "bh1"));
}

// A descending index makes the unreadable (NULL) row come after the two
// good ones: what was read stays, and "eth0" follows.
TEST_F(BlackHoleTest, UnreadableRowKeepsNamesReadBeforeAndAddsEth0) {
  Tables();
  Exec("CREATE INDEX stream_ports_desc ON stream_ports (interface DESC)");
  Exec(
      "INSERT INTO stream_ports (serviceid,interface,port) VALUES "
      "(1,'bh0',80),(1,NULL,80),(2,'bh1',80)");
  EXPECT_THAT(allListensInterfaces(), ElementsAre("bh1", "bh0", "eth0"));
}

TEST_F(BlackHoleTest, ListensAndAllowsEachInterfaceAddress) {
  AddLink("bh0", "192.0.2.1/24");
  AddLink("bh1", "198.51.100.1/24");
  Tables();
  Exec("INSERT INTO stream_ports (serviceid,interface,port) VALUES (1,'bh0',80),(2,'bh1',443)");
  sitehooks::SSLDirectives.Set([](const sitehooks::Site&) { return std::string("\t#TLS"); });
  sitehooks::DebugServer.Set([](const sitehooks::Site& s) {
    return nginxsites::SectionTexts{
        "include " + s.BasePath + "/root-directives/ServerDebug.3.conf;", {}};
  });
  sitehooks::LetsEncryptLocation.Set([](const sitehooks::Site&) { return std::string("\t#ACME"); });
  auto site = Site();
  testsupport::WafOn();
  site.ModuleModSecurity = true;
  const auto built = Build(false, site);
  sitehooks::SSLDirectives.Reset();
  sitehooks::DebugServer.Reset();
  sitehooks::LetsEncryptLocation.Reset();

  EXPECT_TRUE(built.ok);
  EXPECT_EQ(built.base_path, root_("/etc/nginx"));
  const std::string file = testsupport::ReadFile(root_("/etc/nginx/reverse.d/0-3.conf"));
  EXPECT_EQ(built.text, file);
  EXPECT_EQ(Tagless(file), "include " + root_("/etc/nginx") +
                               "/root-directives/ServerDebug.3.conf;\n"
                               "# TAG\n"
                               "\n"
                               "#\t Server block --------------- [TAG]\n"
                               "server {\n"
                               "\tset $proxy_upstream_name \"default-3\";\n"
                               "#\tInterface bh0\n"
                               "\tlisten 192.0.2.1:443 ssl default_server;\n"
                               "\tlisten 192.0.2.1:80 default_server;\n"
                               "#\tInterface bh1\n"
                               "\tlisten 198.51.100.1:443 ssl default_server;\n"
                               "\tlisten 198.51.100.1:80 default_server;\n"
                               "\tserver_name _;\n"
                               "\t#TLS\n"
                               "\tmodsecurity off;\n"
                               "\tallow 127.0.0.1;\n"
                               "\tallow 192.0.2.1;\n"
                               "\tallow 198.51.100.1;\n"
                               "\tdeny all;\n"
                               "\t# Custom error page to return 444\n"
                               "\terror_page 403 =444 @close;\n"
                               "\tlocation @close {\n"
                               "\t\treturn 444;\n"
                               "\t}\n"
                               "\n"
                               "\t#ACME\n"
                               "}\n");
}

// Loopback, unknown and address-less interfaces get their comment only; a
// name from the database never reaches a directive, even one holding a
// line break.
TEST_F(BlackHoleTest, InterfacesWithoutOutsideAddressGetNoListenLine) {
  Sh("ip link add bh2 type veth peer name bh2p");  // no address
  Tables();
  Exec(
      "INSERT INTO stream_ports (serviceid,interface,port) VALUES "
      "(1,'lo',80),(1,'bh2',80),(1,'nosuch0',80),(1,'x\n\tlisten 203.0.113.9:80;',80)");
  auto site = Site();
  site.ModuleModSecurity = false;
  const auto built = Build(false, site);
  const std::string& text = built.text;

  EXPECT_THAT(text, HasSubstr("#\tInterface bh2\n#\tInterface lo\n#\tInterface nosuch0\n"
                              "#\tInterface x \tlisten 203.0.113.9:80;\n\tserver_name _;"));
  EXPECT_THAT(text, Not(HasSubstr("\n\tlisten ")));
  EXPECT_THAT(text, HasSubstr("\n\tallow 127.0.0.1;\n\tdeny all;\n"));
  EXPECT_THAT(text, Not(HasSubstr("modsecurity")));
}

TEST_F(BlackHoleTest, FailedTestHandsBackNoText) {
  Tables();
  auto site = Site();
  site.ForceNoCheck = false;
  site.BuildedConf = "previous text";
  // The live tree has no main configuration: nginx's test fails.
  const auto built = Build(false, site);
  EXPECT_FALSE(built.ok);
  EXPECT_FALSE(built.error.empty());
  EXPECT_EQ(built.text, "") << "the record keeps the last good text";
  // The site had no live file before: the refused one does not stay.
  EXPECT_FALSE(std::filesystem::exists(root_("/etc/nginx/reverse.d/0-3.conf")));
}

}  // namespace
}  // namespace ConfiguratorSingleBlackHole
