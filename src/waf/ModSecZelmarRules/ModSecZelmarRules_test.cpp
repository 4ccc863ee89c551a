/*
 * Checks the rule text built from rows of nginx.db, the files written from it and the small text
 * helpers behind it. Database tests fill real tables in a temporary root through a read-write
 * connection, then generate the text over a read-only one and compare it with literal directives,
 * searched fragments or the log. Tables must exist before rows go in, and pooled connections must
 * be closed before the database directory disappears. The helper functions are tested without a
 * fixture, since they take and return plain strings.
 */
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/HeadSites/HeadSites.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace ModSecZelmarRules {
namespace {

// Gives each database test its own root, tables and log. The ASSERT_ macros inside the void
// helpers return from the helper alone, so a failed insert is reported while the test body runs
// on.
class RulesTest : public ::testing::Test {
 protected:
  // The order counts: the SQLITE directory has to be there before FixTables opens the database in
  // it, and the inserts of the tests rely on the tables it leaves.
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/etc/nginx/modsecurities"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
  }
  // Runs before the members are destroyed, so the pooled connections are closed while root_ still
  // exists.
  void TearDown() override { dbpool::CloseAll(); }

  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Rule 1's only condition, in place of any earlier one.
  void OneCondition(const std::string& scope, const std::string& fields, const std::string& op,
                    const std::string& description) {
    // Removes the conditions of every rule, not just rule 1, so a loop over cases sees one
    // condition at a time while the rule row stays.
    Exec("DELETE FROM mod_security_patterns");
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // Values are bound instead of pasted into the SQL, so quotes and line feeds in a case reach
    // the row unchanged.
    auto st = (*db)->Prepare(
        "INSERT INTO mod_security_patterns (ruleid, zorder, enabled, scope, fields, operator, "
        "description) VALUES (1, 1, 1, ?, ?, ?, ?)");
    ASSERT_TRUE(st && st->BindAll(scope, fields, op, description) && st->Run());
  }
  // "T" is the tag that shows up in the expected comments. EXPECT_ is used because ASSERT_ can't
  // be used in a function that returns a value; without a connection the result is "", which
  // differs from the "\n" of a failed build.
  std::string Text() {
    auto db = SqliteConns::NginxConnectRO();
    EXPECT_TRUE(db);
    return db ? RulesText(**db, "T") : "";
  }
  NginxStructs::ModSecurityWhite White() {
    auto db = SqliteConns::NginxConnectRO();
    EXPECT_TRUE(db);
    return db ? GlobalWhiteListString(*db) : NginxStructs::ModSecurityWhite();
  }
  // Flushes first, so that messages logged just before are in the file when it is read.
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  testsupport::TempRoot root_;
};

// Compares the whole text, which fixes order, tabs and blank lines. In each chain the first
// SecRule carries id, phase and action, and every rule but the last says chain, since ModSecurity
// ties a rule to the next one by that word.
TEST_F(RulesTest, RulesBecomeChainsOnTheirSiteHostsFollowedByWhiteLists) {
  // The part from ">" on is not a host name and must vanish from the pattern, while "*" becomes
  // ".*?". Site 4 is disabled.
  Exec(
      "INSERT INTO nginx_services (ID, enabled, servicename, hosts) VALUES "
      "(3, 1, 'shop', 'www.shop.com||*.shop.org>10.0.0.1'), (4, 0, 'off', 'off.com')");
  // Action 1 becomes deny with status 405, action 0 becomes allow with the engine off, and phase 0
  // is written as phase 1. Rule 12 has a disabled site and no conditions, so it leaves no text,
  // yet its ID still sets the start number.
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action, phase) "
      "VALUES (7, 1, 1, 'Bob''s bots', 3, '1', 2), (9, 2, 1, 'Trusted', 0, '0', 0), "
      "(12, 3, 1, 'Off site', 4, '1', 1)");
  // Condition 3 has no operator and is dropped, so condition 2 ends the chain without the word
  // chain. Both '1' and 'true' negate. REQUEST_PROTO_GET brings its own operand and ignores the rx
  // given with it, and ">10" under contains turns into @gt 10.
  Exec(
      "INSERT INTO mod_security_patterns (ID, ruleid, zorder, enabled, scope, negative, fields, "
      "operator, description) VALUES "
      "(1, 7, 1, 1, 'REQUEST_HEADERS_USERAGENT', '', '', 'contains', 'bad\"bot'), "
      "(2, 7, 2, 1, 'ARGS', '', 'user', 'contains', '>10'), "
      "(3, 7, 3, 1, 'QUERY_STRING', '', '', '', 'ignored'), "
      "(4, 9, 1, 1, 'REQUEST_PROTO_GET', '1', '', 'rx', ''), "
      "(5, 9, 2, 1, 'REMOTE_ADDR', 'true', '', 'ipMatch', '10.0.0.1, 10.0.0.0/8 "
      "10.1.1.1-10.1.1.9')");
  // Numbering goes on from 12: /api gets 13, /health 14 and the row without a path 15; the
  // disabled row uses no number. A wfrule of 0 switches the engine off instead of removing a rule.
  // With both site and path, a host test is chained to a path test and the ctl sits on the second.
  Exec(
      "INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath, enabled) VALUES "
      "(942100, 3, '/api', 1), (0, 0, '/health', 1), (920350, 3, '', 1), (5, 0, '', 0)");
  EXPECT_EQ(Text(),
            "# Bob\\'s bots\n"
            "#\tT: REQUEST_HEADERS for site number 3\n"
            " SecRule REQUEST_HEADERS:Host \"@rx (www\\.shop\\.com|.*?\\.shop\\.org)$\" "
            "\"phase:2,id:7,deny,t:none,chain,log,auditlog,status:405,msg:'Bob\\'s bots'\"\n"
            "\tSecRule REQUEST_HEADERS:User-Agent \"@contains bad\\\"bot\" \"t:none,chain\"\n"
            "\tSecRule ARGS:user \"@gt 10\" \"t:none\"\n"
            "\n"
            "# Trusted\n"
            "#\tT: REQUEST_HEADERS for site number 0\n"
            " SecRule REQUEST_HEADERS:Host \"@rx \\.[a-z0-9]+\" "
            "\"phase:1,id:9,allow,t:none,chain,log,msg:'Trusted',ctl:ruleEngine=Off\"\n"
            "\tSecRule REQUEST_METHOD \"!GET\" \"t:none,chain\"\n"
            "\tSecRule REMOTE_ADDR \"!@ipMatch 10.0.0.1,10.0.0.0/8\" \"t:none\"\n"
            "\n"
            "# T Start id number = 12\n"
            "SecRule REQUEST_HEADERS:Host \"@rx (www\\.shop\\.com|.*?\\.shop\\.org)$\" "
            "\"id:'13',phase:1,nolog,pass,chain\"\n"
            "\tSecRule REQUEST_URI \"@beginsWith /api\" \"ctl:ruleRemoveById=942100\"\n"
            "SecRule REQUEST_URI \"@beginsWith /health\" "
            "\"id:'14',phase:1,nolog,pass,ctl:ruleEngine=Off\"\n"
            "SecRule REQUEST_HEADERS:Host \"@rx (www\\.shop\\.com|.*?\\.shop\\.org)$\" "
            "\"id:'15',phase:1,nolog,pass,ctl:ruleRemoveById=920350\"\n"
            "\n");
  // The range could not be matched by ModSecurity and is said so.
  EXPECT_NE(Log().find("10.1.1.1-10.1.1.9"), std::string::npos);
}

// Values ModSecurity would read differently, or that would end the rule,
// drop their condition (and a rule left without any) with a comment.
TEST_F(RulesTest, HostileConditionsAreLeftOutWithAComment) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action, phase) "
      "VALUES (1, 1, 1, 'r', 0, '1', 1)");
  struct Case {
    const char* name;
    const char* scope;
    const char* fields;
    const char* op;
    const char* description;
  };
  // The line feed would start a directive of its own, the macro would be expanded by ModSecurity
  // at request time, and the quotes in operator and fields would close their argument early. The
  // scope is unknown, and the range leaves an empty address list.
  const Case cases[] = {
      {"line feed", "QUERY_STRING", "", "contains", "a\nSecRuleEngine Off"},
      {"macro", "QUERY_STRING", "", "contains", "%{REMOTE_ADDR}"},
      {"operator", "QUERY_STRING", "", "rx\" \"id:5", "x"},
      {"fields", "ARGS", "a\"b", "contains", "x"},
      {"scope", "EVERYTHING", "", "contains", "x"},
      {"range only", "REMOTE_ADDR", "", "ipMatch", "10.0.0.1-10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneCondition(c.scope, c.fields, c.op, c.description);
    const std::string text = Text();
    EXPECT_EQ(text.find("SecRule REQUEST_HEADERS:Host"), std::string::npos) << text;
    EXPECT_NE(text.find("# T No Sub rules defined for 1"), std::string::npos) << text;
    // Looks at the text after each line break, which must be blank or a comment. After the last
    // break the inner find gives npos; the length is then huge and substr cuts it at the end of
    // the text, so a final line without a break is checked too.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(line.empty() || line[0] == '#') << line;
    }
  }
}

// A condition matches request data: an operator that runs or reads a file,
// or asks the network, would do so for every visitor. It is left out with
// a comment and a log line.
TEST_F(RulesTest, OnlyOperatorsThatMatchRequestDataAreWritten) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action, phase) "
      "VALUES (1, 1, 1, 'r', 0, '1', 1)");
  // Operators without an argument pass the check of the operator, and
  // are left out for their empty operand.
  enum Outcome { kWritten, kNoOperand, kRefused };
  struct Case {
    const char* op;
    const char* description;
    Outcome outcome;
  };
  // Names are compared with case, so RX is refused although rx is written. geoLookup and noMatch
  // have empty operands but expect the refusal, which shows that the operator is checked before
  // the operand.
  const Case cases[] = {
      {"rx", "^/adm[i]n", kWritten},
      {"pm", "sqlmap nikto", kWritten},
      {"streq", "/login", kWritten},
      {"contains", "union", kWritten},
      {"beginsWith", "/wp-", kWritten},
      {"endsWith", ".bak", kWritten},
      {"within", "GET POST", kWritten},
      {"ipMatch", "10.0.0.1", kWritten},
      {"eq", "1", kWritten},
      {"ge", "1", kWritten},
      {"gt", "1", kWritten},
      {"le", "1", kWritten},
      {"lt", "1", kWritten},
      {"detectSQLi", "", kNoOperand},
      {"detectXSS", "", kNoOperand},
      {"validateByteRange", "32-126", kWritten},
      {"validateUrlEncoding", "", kNoOperand},
      {"validateUtf8Encoding", "", kNoOperand},
      {"inspectFile", "/bin/true", kRefused},
      {"pmFromFile", "/etc/passwd", kRefused},
      {"validateDTD", "/etc/passwd", kRefused},
      {"validateSchema", "/etc/passwd", kRefused},
      {"rbl", "sbl-xbl.spamhaus.org", kRefused},
      {"geoLookup", "", kRefused},
      {"gsbLookup", "", kRefused},
      {"unconditionalMatch", "", kRefused},
      {"noMatch", "", kRefused},
      {"verifyCC", "\\d{16}", kRefused},
      {"RX", "x", kRefused},
      {"exec", "/bin/sh", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    OneCondition("QUERY_STRING", "", c.op, c.description);
    const std::string text = Text();
    // The QUERY_STRING scope is widened to the request URI, and a lone condition ends its chain.
    // For the first case the line is SecRule QUERY_STRING|REQUEST_URI "@rx ^/adm[i]n" "t:none",
    // with the expression left unescaped.
    const std::string line = std::string("\tSecRule QUERY_STRING|REQUEST_URI \"@") + c.op + " " +
                             c.description + "\" \"t:none\"\n";
    if (c.outcome == kWritten) {
      EXPECT_NE(text.find(line), std::string::npos) << text;
      continue;
    }
    if (c.outcome == kNoOperand) {
      EXPECT_NE(text.find("left out: operand is empty"), std::string::npos) << text;
      continue;
    }
    // The comment left in the text names the operator without "@", so finding "@" plus the name
    // would mean that a directive was written.
    EXPECT_EQ(text.find(std::string("@") + c.op), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("left out: operator ") + c.op +
                        " refused: only operators that match request data"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# T No Sub rules defined for 1"), std::string::npos) << text;
  }
  EXPECT_NE(Log().find("left out: operator inspectFile refused"), std::string::npos);
}

TEST_F(RulesTest, WhiteListIdsFollowTheLargestRuleId) {
  // The larger ID has the lower zorder, so counting on from the last rule in order would give 31
  // instead of 41. Neither rule has conditions, and both IDs still count.
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(40, 1, 1, 'late', 0, '1'), (30, 2, 1, 'early', 0, '1')");
  Exec("INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath) VALUES (1, 0, '/a')");
  const std::string text = Text();
  EXPECT_NE(text.find("Start id number = 40\nSecRule REQUEST_URI \"@beginsWith /a\" \"id:'41'"),
            std::string::npos)
      << text;
}

// The action column holds a word where a number is expected. That one row empties the whole text
// to a single line break, which nginx can still include.
TEST_F(RulesTest, UnreadableRuleRowOrMissingDatabaseLeaveALoadableEmptyFile) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(1, 1, 1, 'bad', 0, 'deny')");
  EXPECT_EQ(Text(), "\n");
  Build(true);
  EXPECT_EQ(
      testsupport::ReadFile(root_("/etc/nginx-temp/builder/zelmar-modsecurity/ZELMAR-RULES.conf")),
      "\n");
  // Drops the pooled connections first; an open one could go on serving the deleted database, and
  // the build would not meet the missing file.
  dbpool::CloseAll();
  std::filesystem::remove_all(root_("/home/zelmar/SQLITE"));
  Build(false);
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf")), "\n");
}

// The list is named after rule and condition, here 5-8.acl, and appears although only the text is
// asked for. Blanks, the empty item and the range are dropped; the rest stands one per line with
// no final line break.
TEST_F(RulesTest, AddressListFileHoldsTheAddressesOfItsCondition) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(5, 1, 1, 'list', 0, '1')");
  Exec(
      "INSERT INTO mod_security_patterns (ID, ruleid, zorder, enabled, scope, operator, "
      "description) VALUES (8, 5, 1, 1, 'REMOTE_ADDR', 'ipMatchFromFile', "
      "' 10.0.0.1, ,192.168.0.0/16,10.2.0.1-10.2.0.9,::1')");
  const std::string text = Text();
  const std::string acl = root_("/etc/nginx/zelmar-modsecurity/5-8.acl");
  EXPECT_NE(text.find("\tSecRule REMOTE_ADDR \"@ipMatchFromFile " + acl + "\" \"t:none\""),
            std::string::npos)
      << text;
  EXPECT_EQ(testsupport::ReadFile(acl), "10.0.0.1\n192.168.0.0/16\n::1");
}

TEST(RulePieces, HostsArgsAndComparisons) {
  EXPECT_EQ(HostsPattern("a.com"), "a\\.com$");
  // An item starting with "~" is taken as an expression and not escaped, plain names have their
  // dots escaped, and "ab" is dropped. Parentheses appear only when more than one item is left.
  EXPECT_EQ(HostsPattern("ab||  ~^x[0-9]+\\.net  ||c.org"), "(^x[0-9]+\\.net|c\\.org)$");
  EXPECT_EQ(HostsPattern("ab"), "");
  EXPECT_EQ(HostsPattern("a\"b.com"), "a\\\"b\\.com$");
  EXPECT_EQ(HostsPattern("%{x}.com"), "");
  EXPECT_EQ(ArgsRules(" "), "ARGS");
  EXPECT_EQ(ArgsRules("user"), "ARGS:user");
  // Commas and blanks both separate, and empty items are skipped. Only a single bare name gets the
  // ARGS: prefix.
  EXPECT_EQ(ArgsRules("ARGS:a, ,ARGS:b"), "ARGS:a|ARGS:b");
  EXPECT_EQ(ArgsRules("ARGS:a ARGS:b"), "ARGS:a|ARGS:b");
  struct Case {
    const char* op;
    const char* value;
    OperatorValue want;
  };
  // Only contains is rewritten, and blanks after the sign are dropped. ">=10" and "=0" stay plain
  // text searches.
  const Case cases[] = {
      {"contains", ">10", {"gt", "10"}},        {"contains", "< 5", {"lt", "5"}},
      {"contains", "=7", {"eq", "7"}},          {"contains", ">=10", {"contains", ">=10"}},
      {"contains", "=0", {"contains", "=0"}},   {"rx", ">10", {"rx", ">10"}},
      {"contains", "abc", {"contains", "abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OperatorRules(c.op, c.value), c.want) << c.value;
}

TEST_F(RulesTest, GlobalWhiteListsOfSiteZero) {
  // An empty table gives two empty strings, unlike a failed query, which gives a line break for
  // each.
  EXPECT_EQ(White(), (NginxStructs::ModSecurityWhite{"", ""}));
  // Three spellings of the agent prefix are accepted and the name is trimmed. Left out are the
  // rows of site 3, the disabled one, the one with wfrule 0, the /api path and the agent with a
  // percent sign; "/" and "x" both count as removals for the whole server.
  Exec(
      "INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath, enabled) VALUES "
      "(942100, 0, 'User-Agent:crawler', 1), (941100, 0, 'agent: zeta ', 1), "
      "(1, 0, 'useragent:alpha', 1), (920350, 0, '/', 1), (920300, 0, 'x', 1), "
      "(0, 0, '', 1), (7, 3, '/', 1), (8, 0, '/', 0), (930100, 0, '/api', 1), "
      "(2, 0, 'agent:a\"b', 1), (3, 0, 'agent:50%', 1)");
  const auto white = White();
  // Agents are sorted by name, not by insertion, and ids count down from 97000299, so adding an
  // agent shifts the ids of those sorted after it.
  EXPECT_EQ(white.UserAgentRules,
            "# UA a\\\"b -> [ctl:ruleRemoveById=2]\n"
            "SecRule REQUEST_HEADERS:User-Agent \"@contains a\\\"b\" "
            "\"phase:2,t:none,nolog,pass,id:97000299,ctl:ruleRemoveById=2\"\n"
            "# UA alpha -> [ctl:ruleRemoveById=1]\n"
            "SecRule REQUEST_HEADERS:User-Agent \"@contains alpha\" "
            "\"phase:2,t:none,nolog,pass,id:97000298,ctl:ruleRemoveById=1\"\n"
            "# UA crawler -> [ctl:ruleRemoveById=942100]\n"
            "SecRule REQUEST_HEADERS:User-Agent \"@contains crawler\" "
            "\"phase:2,t:none,nolog,pass,id:97000297,ctl:ruleRemoveById=942100\"\n"
            "# UA zeta -> [ctl:ruleRemoveById=941100]\n"
            "SecRule REQUEST_HEADERS:User-Agent \"@contains zeta\" "
            "\"phase:2,t:none,nolog,pass,id:97000296,ctl:ruleRemoveById=941100\"");
  EXPECT_EQ(white.GlobalWhiteRules,
            "SecruleUpdateActionById 920300 \"pass,nolog\"\n"
            "SecruleUpdateActionById 920350 \"pass,nolog\"\n"
            "SecRuleRemoveById 920300 920350");
  // The agent with a quote is written in escaped form and also logged, while the one with the
  // percent sign is logged as left out.
  const std::string log = Log();
  EXPECT_NE(log.find("a\\\"b"), std::string::npos) << log;
  EXPECT_NE(log.find("ModSecurity compares"), std::string::npos) << log;
  EXPECT_NE(log.find("rule 3 left out"), std::string::npos) << log;

  GlobalWhiteList(false);
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/modsecurities/whiterules.conf")),
            white.GlobalWhiteRules);
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/modsecurities/white-useragent.conf")),
            white.UserAgentRules);
}

// The site list snapshot gives every site the global white lists, which
// the site loaders copy.
TEST_F(RulesTest, SiteSnapshotCarriesTheGlobalWhiteLists) {
  Exec(
      "INSERT INTO nginx_services (ID, enabled, servicename, hosts, type) VALUES "
      "(4, 1, 'shop', 'shop.test', 2)");
  Exec("INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath) VALUES (920350, 0, '/')");
  // The snapshot gets the white lists through this hook, so it must be set before HeadSites::Set
  // runs. Reset afterwards keeps the global hook from reaching other tests.
  sitehooks::GlobalWhiteListString.Set(&GlobalWhiteListString);
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  ASSERT_TRUE(HeadSites::Set(*db));
  sitehooks::GlobalWhiteListString.Reset();
  const auto site = HeadSites::Find(4);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->ModSecWhiteGlobal.GlobalWhiteRules,
            "SecruleUpdateActionById 920350 \"pass,nolog\"\nSecRuleRemoveById 920350");
  EXPECT_EQ(site->ModSecWhiteGlobal.UserAgentRules, "");
}

}  // namespace
}  // namespace ModSecZelmarRules
