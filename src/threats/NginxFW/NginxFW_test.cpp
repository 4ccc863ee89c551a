// The firewall against the real ipset and iptables, in the test's own
// network namespace (TempRoot), with fixture databases and dnsmasq for the
// allowed host names.
#include "threats/NginxFW/NginxFW.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/dnsfakes.h"
#include "support/support.h"

namespace NginxFW {
namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;

// Builds the rule list without touching the kernel, so only the arguments decide the outcome.
// Without the CyberCrime set and with firehol on, neither the inbound drop chain nor the
// CyberCrime rules may appear.
TEST(FirewallRules, FireholAndTheCyberCrimeSetChooseTheInboundRules) {
  const auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
  };
  const std::string plain = joined(RuleCommands(false, true, {}));
  EXPECT_EQ(plain.find("NGNIX_FW_DROP_IN"), std::string::npos);
  EXPECT_EQ(plain.find("CYBERCRIME"), std::string::npos);
  const auto all = RuleCommands(true, false, {"192.0.2.1", "not an address"});
  // The exact count pins the whole list: adding or removing a rule command means changing this
  // number too.
  EXPECT_EQ(all.size(), 18u);
  // An own address is both source and destination here, because a host that talks to its own
  // address goes over lo and would otherwise meet the www-data restrictions.
  EXPECT_NE(joined(all).find("-I OUTPUT -o lo -p tcp -s 192.0.2.1 -d 192.0.2.1 --match multiport "
                             "--dports 80,443 -m owner --uid-owner www-data -m comment --comment "
                             "\"fw-nginx\" -j ACCEPT"),
            std::string::npos);
  // Each -I without a position inserts at the head of the chain, so the last command issued
  // becomes the first INPUT rule checked. The loopback rule must therefore stay at the end of the
  // list.
  EXPECT_NE(all.back().find("-I INPUT -i lo -p tcp"), std::string::npos);
}

// gtest builds a new fixture for each test, so every test starts with its own root, its own DNS
// server and tables without rows.
class FirewallNet : public ::testing::Test {
 protected:
  // v6only.test has an IPv6 record only, and nowhere.test, named in the settings below, has no
  // record here. Both let a test show that a host without an IPv4 address does not spoil the
  // build.
  FirewallNet()
      : dns_(t.path(),
             "198.51.100.7 api.wordpress.org\n198.51.100.8 theme1.test\n198.51.100.9 "
             "wp.host.test\n2001:db8::1 v6only.test\n") {}

  void SetUp() override {
    // An ASSERT that fails in SetUp skips the test body, so no test runs against a resolver that
    // did not start.
    ASSERT_TRUE(dns_.ok());
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_.server().c_str(), 1);
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"EnableNginx", "1"},
             {"EnableNginxFW", "1"},
             {"NGINX_FW_STOPPED", "!nil"},
             {"NginxFWThemeUpdateHosts", "theme1.test nowhere.test"},
             {"IPInfoHost", "!nil"},
             {"EnableFireholIPSets", "!nil"},
             {"FireHolEnable", "!nil"}}) {
      sockets::SetTemp("SET:" + k, v);
    }
    fs::create_directories(t("/home/zelmar/SQLITE"));
    // The table stays empty unless a test fills it, which is the case where the default trusted
    // networks apply.
    Db("interfaces.db",
       "CREATE TABLE networks_infos (ipaddr TEXT, trusted INTEGER, enabled INTEGER);");
    Db("wordpress.db",
       "CREATE TABLE wp_firewall (address TEXT, port INTEGER, enabled INTEGER);"
       "CREATE TABLE wp_infirewall (address TEXT, enabled INTEGER);");
  }
  // The environment belongs to the whole process, so the variable must go before another test
  // resolves names.
  void TearDown() override { ::unsetenv("REVERSE_PROXY_DNS_SERVER"); }

  // The SQL sits between double quotes in a shell command, so it must not hold double quotes,
  // dollar signs or backticks. The output is dropped: an SQL error shows only as a failed
  // expectation later.
  void Db(const std::string& name, const std::string& sql) {
    Capture("sqlite3 " + t("/home/zelmar/SQLITE/" + name) + " \"" + sql + "\"");
  }
  // ipset also fails when the set itself is missing, so "out" proves something only beside an "in"
  // for the same set.
  static std::string InSet(const std::string& set, const std::string& entry) {
    return Capture("ipset -q test " + set + " " + entry + " && echo -n in || echo -n out");
  }
  std::string Progress(const std::string& name) {
    return ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/" + name));
  }

  // Members are built in declaration order and destroyed in reverse. dns_ takes its path from t,
  // so t must stay declared first.
  testsupport::TempRoot t;
  dnsfakes::Dnsmasq dns_;
};

TEST_F(FirewallNet, StatusStartsAndStopsTheFirewall) {
  // Each row stands for one case: a network that is too wide, a host name to resolve, a single
  // address, two entries without IPv4, and a row with enabled 0.
  Db("wordpress.db",
     "INSERT INTO wp_firewall VALUES ('10.0.0.0/8',443,1),('wp.host.test',8080,1),"
     "('203.0.113.5',25,1),('2001:db8::/32',80,1),('v6only.test',80,1),('203.0.113.6',25,0);"
     "INSERT INTO wp_infirewall VALUES ('192.0.2.66',1);");
  EXPECT_FALSE(IsActive());
  Status();
  // hash:ip,port keeps single addresses: a network shows as its members.
  for (const char* want :
       {"192.168.7.7,tcp:80", "192.168.7.7,tcp:443", "216.58.204.9,tcp:443", "198.51.100.7,tcp:443",
        "198.51.100.8,tcp:80", "198.51.100.9,tcp:8080", "203.0.113.5,tcp:25"}) {
    EXPECT_EQ(InSet("nginxfww", want), "in") << want;
  }
  for (const char* absent :
       {"10.1.2.3,tcp:443", "172.16.1.1,tcp:80", "203.0.113.6,tcp:25", "192.168.7.7,tcp:22"}) {
    EXPECT_EQ(InSet("nginxfww", absent), "out") << absent;
  }
  EXPECT_NE(Capture("ipset list nginxfwi").find("192.0.2.66"), std::string::npos);
  const std::string rules = Capture("iptables-save");
  // iptables-save prints its own form of a rule: www-data appears as uid 33 and --syn as the full
  // flag list. The test host must give www-data that uid.
  EXPECT_NE(rules.find("-A OUTPUT -p tcp -m owner --uid-owner 33 -m comment --comment fw-nginx -m "
                       "tcp --tcp-flags FIN,SYN,RST,ACK SYN -j NGNIX_FW_DROP"),
            std::string::npos)
      << rules;
  EXPECT_TRUE(IsActive());
  struct stat st {};
  ASSERT_EQ(::stat(t(kRestoreScript).c_str(), &st), 0);
  // The mask keeps the permission and special bits and leaves out the file type, so 0600 means
  // owner access and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ReadFile(t(kSyslogRule)).starts_with("if  ( $msg contains 'fw-nginx-') then {\n"));
  EXPECT_NE(Progress("nginxfw.start.progress").find("{starting} {success}"), std::string::npos);
  EXPECT_GT(sockets::GET_INFO_INT("NGINX_FW_TIMESTAMP"), 0);

  // A pass that finds everything in place changes nothing.
  const std::string count = Capture("iptables-save | grep -c fw-nginx");
  Status();
  // Rule lines are counted because the full dump also carries times that differ between runs. A
  // second insertion of the rules would raise the count.
  EXPECT_EQ(Capture("iptables-save | grep -c fw-nginx"), count);

  sockets::SetTemp("SET:EnableNginxFW", std::string("0"));
  Status();
  EXPECT_FALSE(IsActive());
  EXPECT_EQ(Capture("iptables-save | grep fw-nginx"), "");
  // The kernel refuses to destroy a set that a rule still uses, so an empty list also shows that
  // the rules went first.
  EXPECT_EQ(Capture("ipset list -n"), "");
  EXPECT_NE(Progress("nginxfw.stop.progress").find("{stopping} {success}"), std::string::npos);
  EXPECT_FALSE(fs::exists(t(kSavedRules)));
}

TEST_F(FirewallNet, TrustedNetworksAreCheckedBeforeTheyReachTheScript) {
  // Networks of a prefix of 12 bits or fewer never go in, whatever their
  // text: they would fill the set and fail the whole script.
  Db("interfaces.db",
     "INSERT INTO networks_infos VALUES ('192.168.1.0/255.255.255.0',1,1),"
     "('10.9.9.0/24' || char(10) || 'create evil hash:ip',1,1),('172.20.0.0/12',1,1),"
     "('10.0.0.0/9',1,1),('100.64.0.0/010',1,1),('192.0.2.0/24',0,1);");
  // A /7 covers 33,554,432 addresses, and hash:ip,port would need an entry for each. The second
  // row must still get in.
  Db("wordpress.db", "INSERT INTO wp_firewall VALUES ('44.0.0.0/7',443,1),('203.0.113.5',25,1);");
  Start();
  EXPECT_EQ(InSet("nginxfww", "203.0.113.5,tcp:25"), "in") << "the script ran whole";
  for (const char* wide : {"10.1.2.3,tcp:80", "100.64.1.1,tcp:80", "44.1.1.1,tcp:443"}) {
    EXPECT_EQ(InSet("nginxfww", wide), "out") << wide;
  }
  EXPECT_EQ(InSet("nginxfww", "192.168.1.9,tcp:80"), "in");
  EXPECT_EQ(InSet("nginxfww", "192.168.2.9,tcp:80"), "out")
      << "stored networks replace the defaults";
  EXPECT_EQ(InSet("nginxfww", "10.9.9.1,tcp:80"), "out");
  EXPECT_EQ(InSet("nginxfww", "192.0.2.1,tcp:80"), "out");
  EXPECT_EQ(InSet("nginxfww", "172.20.0.1,tcp:80"), "out");
  // The newline in the stored network would otherwise start a line of its own in the restore
  // script and create this set.
  EXPECT_EQ(Capture("ipset list -n | grep evil"), "");
}

TEST_F(FirewallNet, FailedRuleBuildEndsTheStartAsFailed) {
  const std::string stubs = t("/stubs");
  fs::create_directories(stubs);
  // The stub stands in for iptables and fails on every call, after printing a text that can be
  // traced to the progress file.
  testsupport::WriteFile(stubs + "/iptables", "#!/bin/sh\necho forced failure\nexit 1\n");
  ::chmod((stubs + "/iptables").c_str(), 0755);
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs.c_str(), 1);
  Start();
  ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  // The progress file is PHP-serialized, where s:19 gives the byte length of the text: 10 for
  // {starting}, 1 for the blank and 8 for {failed}. Changing the text means changing the number.
  EXPECT_NE(Progress("nginxfw.start.progress")
                .find("s:3:\"110\";s:4:\"TEXT\";s:19:\"{starting} {failed}\""),
            std::string::npos)
      << Progress("nginxfw.start.progress");
  EXPECT_NE(Progress("wordpress.firewall.progress").find("forced failure"), std::string::npos);
  EXPECT_EQ(sockets::GET_INFO_INT("NGINX_FW_STOPPED"), 1);
  EXPECT_FALSE(IsActive());
}

TEST_F(FirewallNet, CyberCrimeProgramRunsUnderTheRunnersEnvironment) {
  sockets::SetTemp("SET:EnableFireholIPSets", std::string("1"));
  ::setenv("RP_FW_TEST_MARK", "leaked", 1);
  const std::string php = t(kFireholProgram);
  fs::create_directories(fs::path(php).parent_path());
  // A shell script takes the place of the PHP program. It records its environment and creates the
  // set only when called with --build; ipset has a full path, so it does not depend on PATH.
  testsupport::WriteFile(php, "#!/bin/sh\nenv > " + t("/php.env") + "\n[ \"$1\" = --build ] && " +
                                  "/usr/sbin/ipset create CyberCrimeIP hash:ip\n");
  ::chmod(php.c_str(), 0755);
  Start();
  ::unsetenv("RP_FW_TEST_MARK");
  const std::string env = ReadFile(t("/php.env"));
  // A missing dump would make the next check pass without proving anything.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.find("RP_FW_TEST_MARK"), std::string::npos) << env;
  // iptables rejects a match on a set that does not exist, so this rule also shows that the
  // program ran before the rules were built.
  EXPECT_NE(Capture("iptables-save").find("--match-set CyberCrimeIP src"), std::string::npos);
  EXPECT_TRUE(ifCyberCrimeIPFound());
}

}  // namespace
}  // namespace NginxFW
