// The report reader against reports captured from libmodsecurity 3.0.9 with
// Debian's CRS 3.3.4 (tests/fixtures/modsecurity) and small made-up ones.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/text.h"
#include "support/support.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// RP_FIXTURES_DIR is a string supplied by the build, so the tests do not depend on the working
// directory.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(RP_FIXTURES_DIR) + "/modsecurity/" + name);
}

// The message line of the captured XSS report.
std::string XssMessage() {
  // Held here: the lines point into it, and a temporary would die before the loop.
  const std::string report = Fixture("report-xss-utc");
  for (auto line : futils::SplitLines(report)) {
    if (line.starts_with("ModSecurity:")) return std::string(line);
  }
  // An empty line would leave the record at its defaults, so a fixture without a message line
  // fails the expectations of the caller.
  return {};
}

// Pins the mapping of field names to members, including the less obvious ones: "data" goes to
// RuleExplain, "ver" to Version and "uri" to Path.
TEST(ReportLines, MessageLineOfTheRealEngineFillsTheRecord) {
  const MoSecTags r = ParseModSecurityLine(XssMessage(), MoSecTags());
  EXPECT_EQ(r.RulePath, "/usr/share/modsecurity-crs/rules/REQUEST-941-APPLICATION-ATTACK-XSS.conf");
  EXPECT_EQ(r.LineNumber, 38);
  EXPECT_EQ(r.Id, 941100);
  EXPECT_EQ(r.Rev, "");
  EXPECT_EQ(r.Msg, "XSS Attack Detected via libinjection");
  EXPECT_EQ(r.RuleExplain, "Matched Data: XSS data found within ARGS:q: <script>alert(1)</script>");
  EXPECT_EQ(r.Severity, 2);
  EXPECT_EQ(r.Version, "OWASP_CRS/3.3.4");
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"application-multi", "language-multi",
                                              "platform-multi", "attack-xss", "paranoia-level/1",
                                              "OWASP_CRS", "capec/1000/152/242"}));
  EXPECT_EQ(r.hostname, "127.0.0.1");
  EXPECT_EQ(r.Path, "/");
  EXPECT_EQ(r.UniqueID, "179732134772.223355");
}

// The unknown key here is "ref", and the word between two fields must not stop the scan. The
// second id has to win over the first.
TEST(ReportLines, RepeatedKeyKeepsTheLastValueAndUnknownKeysAreIgnored) {
  const MoSecTags r = ParseModSecurityLine(
      R"(ModSecurity: Warning. [id "1"] [ref "o0,4"] junk [id "2"] [msg "a "quoted" b"])",
      MoSecTags());
  EXPECT_EQ(r.Id, 2);
  // The value ends at the first quote that a "]" follows.
  EXPECT_EQ(r.Msg, R"(a "quoted" b)");
  EXPECT_TRUE(r.Tags.empty());
}

// The first three cases show that the offset never moves the time. The others fail at different
// checks: a one-digit day makes 25 characters instead of 26, "Dez" has the right length but is no
// known month, and 31 February is refused by the calendar check.
TEST(ReportLines, AuditTimesKeepTheirWallClock) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"utc", "15/Dec/2026:07:55:47 +0000", "2026-12-15 07:55:47"},
      {"east", "13/Dec/2026:20:18:20 +0100", "2026-12-13 20:18:20"},
      {"west", "15/Dec/2026:02:55:55 -0500", "2026-12-15 02:55:55"},
      {"unknown month", "13/Dez/2026:20:18:20 +0100", "1970-01-01 00:00:00"},
      {"no such day", "31/Feb/2026:20:18:20 +0100", "1970-01-01 00:00:00"},
      {"one-digit day", "5/Mar/2026:07:08:09 +0100", "1970-01-01 00:00:00"},
      {"no zone", "13/Dec/2026:20:18:20", "1970-01-01 00:00:00"},
      {"empty", "", "1970-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebTimeStampToPostgreTimeStamp(c.in), c.want) << c.name;
  }
}

// Header lines read back from a stored report copy: both patterns, in the
// zones the engine writes.
TEST(ReportLines, HeaderLineOfAStoredCopy) {
  // The id tells the patterns apart: "12" matches the strict one, while "12.5" fails it and is
  // picked up by the loose one. In the IPv6 case neither matches.
  struct Case {
    const char* name;
    const char* line;
    const char* time;  // nullptr: no header found
    const char* client;
    std::int64_t port;
  } cases[] = {
      {"strict", "[05/Mar/2026:07:08:09 +0100] 12 192.0.2.7 555 198.51.100.1 443",
       "2026-03-05 07:08:09", "192.0.2.7", 443},
      {"engine's dotted id", "[05/Mar/2026:07:08:09 +0100] 12.5 192.0.2.7 555 198.51.100.1 443",
       "2026-03-05 07:08:09", "192.0.2.7", 443},
      {"dotted id west of utc",
       "[15/Dec/2026:02:55:55 -0500] 17973213553.662592 127.0.0.1 47750 127.0.0.1 18777",
       "2026-12-15 02:55:55", "127.0.0.1", 18777},
      {"ipv6", "[05/Mar/2026:07:08:09 +0100] 12.5 2001:db8::7 555 2001:db8::1 443", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    MoSecTags r;
    // The header line sits between other text, so the function has to search for it and not just
    // look at the first line.
    r.ReportBase64 = futils::Base64Encode(std::string("---x---A--\n") + c.line + "\nGET / x");
    const MoSecTags got = ParseHeaderFromStructReport(r);
    EXPECT_EQ(got.Timestamp, c.time ? c.time : "") << c.name;
    EXPECT_EQ(got.SourceIP, c.client) << c.name;
    EXPECT_EQ(got.DstPort, c.port) << c.name;
  }
  MoSecTags path;
  // A path in the place of encoded text must leave the record unchanged, since ReadReport fills
  // the same member with a path.
  path.ReportBase64 = "/home/zelmar/modsecurity-ReportsBase64/abc";
  EXPECT_EQ(ParseHeaderFromStructReport(path).Timestamp, "");
}

// Gives each test its own temporary root with one day directory in it, so files and copies do not
// carry over from one test to the next.
class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_("/home/zelmar/modsecurity/20261215")); }
  // Writes below the directory SetUp created and returns the absolute path. Placing the same name
  // again replaces the content.
  std::string Place(const std::string& name, const std::string& text) {
    const std::string path = AuditDir() + "/20261215/" + name;
    WriteFile(path, text);
    return path;
  }
  static gid_t WebGid() {
    const group* g = ::getgrnam("www-data");
    // Without a www-data group the result matches no file made by the tests, so ExpectProtected
    // fails instead of passing by accident.
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }
  // Expects owner root and group www-data, so these tests have to run as root on a system that has
  // the group. lstat looks at the entry itself, so a link in its place would not pass for the
  // file. The mask 07777 includes the setuid, setgid and sticky bits.
  static void ExpectProtected(const std::string& path, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, WebGid()) << path;
  }

  testsupport::TempRoot root_;
};

TEST_F(ReportFiles, CapturedReportGivesOneRecordAndAProtectedCopy) {
  const std::string report = Fixture("report-xss-utc");
  const auto read = internal::ReadReport(Place("r1", report), MoSecHeader(), 65536);
  ASSERT_EQ(read.state, internal::ReportState::kOpened);
  ASSERT_EQ(read.records.size(), 1u);
  const MoSecTags& r = read.records[0];
  EXPECT_EQ(r.Id, 941100);
  EXPECT_EQ(r.Timestamp, "2026-12-15 07:55:47");
  EXPECT_EQ(r.SourceIP, "127.0.0.1");
  EXPECT_EQ(r.DstPort, 18777);
  EXPECT_EQ(r.WebHost, "waf.test");
  EXPECT_EQ(r.UserAgent, "curl/7.88.1");
  EXPECT_EQ(r.Path, "/");

  // The copy holds every line of 2 characters or more, unchanged.
  std::string kept;
  // Rebuilds the expected copy by the reader's rule: short lines left out, the others joined by
  // newlines with none at the end.
  for (auto line : futils::SplitLines(report)) {
    if (futils::Trim(line).size() < 2) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  const std::string encoded = futils::Base64Encode(kept);
  // Path and content are checked against the same encoded text, because the file name is derived
  // from it.
  EXPECT_EQ(r.ReportBase64, CopyDir() + "/" + futils::Md5String(encoded));
  EXPECT_EQ(ReadFile(r.ReportBase64), encoded);
  ExpectProtected(CopyDir(), 0750);
  ExpectProtected(r.ReportBase64, 0640);
}

// Reads one report three times: without a caller's header, with a full one, and with one whose
// time is too short. ReadReport does not delete the report, so only the header differs between the
// runs.
TEST_F(ReportFiles, HeaderOfTheIndexLineWinsOverTheReport) {
  // Written under TZ=America/New_York, with "Host: waf.test:8443".
  const std::string report = Fixture("report-sqli-new-york");
  auto read = internal::ReadReport(Place("ny", report), MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].Id, 942100);
  EXPECT_EQ(read.records[0].Timestamp, "2026-12-15 02:55:55");
  // The port is cut from the Host value even though it is not used.
  EXPECT_EQ(read.records[0].WebHost, "waf.test");
  EXPECT_EQ(read.records[0].DstPort, 18777);  // the header line's, not the Host's
  EXPECT_EQ(read.records[0].Path, "/login");
  EXPECT_EQ(read.records[0].UserAgent, "Mozilla/5.0 (X11; Linux x86_64)");

  const MoSecHeader header{"shop.example", "192.0.2.9", "GET /login", "2026-12-15 08:00:00"};
  read = internal::ReadReport(Place("ny", report), header, 65536);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].WebHost, "shop.example");
  EXPECT_EQ(read.records[0].SourceIP, "192.0.2.9");
  EXPECT_EQ(read.records[0].Timestamp, "2026-12-15 08:00:00");

  // A header time under 3 characters is no time.
  read = internal::ReadReport(Place("ny", report), MoSecHeader{"", "", "", "xx"}, 65536);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].Timestamp, "2026-12-15 02:55:55");
}

// Transactions of made-up reports: what becomes a record, from which lines.
TEST_F(ReportFiles, TransactionsAndTheirRecords) {
  // The two strict headers differ in client, time and port, so a record attached to the wrong
  // transaction would show.
  const std::string h1 = "[05/Mar/2026:07:08:09 +0100] 12 192.0.2.7 555 198.51.100.1 443";
  const std::string h2 = "[05/Mar/2026:07:09:00 +0100] 13 192.0.2.8 556 198.51.100.1 8443";
  const std::string loose = "[05/Mar/2026:07:08:09 -0100] 12.5 192.0.2.9 555 198.51.100.1 80";
  // The hostname carries a port. Since the header line already names 443, that 81 is cut off and
  // not used.
  const std::string m1 = R"(ModSecurity: Warning. [id "941100"] [hostname "h.example:81"])";
  const std::string m2 = R"(ModSecurity: Warning. [id "942100"] [uri "/two"])";
  const std::string m3 = R"(ModSecurity: Access denied. [id "949110"])";
  // `ids` and `hosts` run in parallel, one entry per expected record.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::int64_t> ids;
    std::vector<std::string> hosts;
  } cases[] = {
      {"first message of a transaction",
       {h1, "Host: a.example", m1, m2, m3},
       {941100},
       {"a.example"}},
      {"two transactions",
       {h1, m1, h2, "host: B.Example:8080", m2},
       {941100, 942100},
       {"h.example", "b.example"}},
      {"message before any header", {m1, h1, m2}, {942100}, {""}},
      {"header without message", {h1, h2, m2}, {0, 942100}, {"", ""}},
      {"loose header only starts a record when none is current",
       {h1, loose, m1},
       {941100},
       {"h.example"}},
      {"loose header west of utc", {loose, m2}, {942100}, {""}},
      {"ipv6 transaction",
       {"[05/Mar/2026:07:08:09 +0100] 12 2001:db8::7 5 2001:db8::1 443", m1},
       {},
       {}},
      {"host line with one word", {h1, "Host:a.example", m2}, {942100}, {""}},
  };
  for (const auto& c : cases) {
    std::string text;
    // The carriage returns make each case also cover their removal at the end of a line.
    for (const auto& l : c.lines) text += l + "\r\n";
    const auto read = internal::ReadReport(Place("t", text), MoSecHeader(), 65536);
    // Must stop the test on a mismatch, because the loop below indexes the records by the expected
    // count.
    ASSERT_EQ(read.records.size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(read.records[i].Id, c.ids[i]) << c.name;
      EXPECT_EQ(read.records[i].WebHost, c.hosts[i]) << c.name;
      // Every record of a report points to the one shared copy.
      EXPECT_EQ(read.records[i].ReportBase64, read.records[0].ReportBase64) << c.name;
    }
  }
}

// The header line's port is 0, the one situation in which the port is taken from the host. From
// "h.example:81:x" only the part between the two colons is used. The blanks around the agent must
// be gone.
TEST_F(ReportFiles, HostPortAndUserAgentOfAMessage) {
  const std::string text =
      "[05/Mar/2026:07:08:09 +0100] 12 192.0.2.7 555 198.51.100.1 0\n"
      "user-agent:   curl/8.5.0  \n"
      "ModSecurity: Warning. [id \"1\"] [hostname \"h.example:81:x\"]\n";
  const auto read = internal::ReadReport(Place("p", text), MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].UserAgent, "curl/8.5.0");
  EXPECT_EQ(read.records[0].WebHost, "h.example");
  EXPECT_EQ(read.records[0].DstPort, 81);
}

// The header line has 62 characters and the message line is shorter still, so with a limit of 100
// only the line of 300 is skipped. The message behind it must still complete the record opened
// before it.
TEST_F(ReportFiles, OverlongLineIsSkippedAndReadingGoesOn) {
  const std::string text = "[05/Mar/2026:07:08:09 +0100] 12 192.0.2.7 555 198.51.100.1 443\n" +
                           std::string(300, 'x') + "\n" + "ModSecurity: Warning. [id \"941100\"]\n";
  const auto read = internal::ReadReport(Place("long", text), MoSecHeader(), 100);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].Id, 941100);
  const auto copy = futils::Base64Decode(ReadFile(read.records[0].ReportBase64));
  ASSERT_TRUE(copy);
  // A skipped line is absent from the copy as well, not only from the parsing.
  EXPECT_EQ(copy->find("xxx"), std::string::npos);
}

// A planted report of any size costs at most the reader's cap: what lies
// beyond is never read.
TEST_F(ReportFiles, OversizedReportIsReadUpToTheCap) {
  const std::string transaction =
      "[05/Mar/2026:07:08:09 +0100] 12 192.0.2.7 555 198.51.100.1 443\n"
      "ModSecurity: Warning. [id \"941100\"]\n";
  // Stands behind 24 MiB of text, beyond the cap of 16 MiB. If it were read, a second record with
  // another rule id would appear.
  const std::string later =
      "[05/Mar/2026:07:08:10 +0100] 13 192.0.2.8 556 198.51.100.1 443\n"
      "ModSecurity: Warning. [id \"942100\"]\n";
  std::string text = transaction;
  // Filler lines stay well below the line limit, so they are kept in the copy and it is the size
  // cap that ends the reading.
  const std::string filler = std::string(1000, 'f') + "\n";
  while (text.size() < (24u << 20)) text += filler;
  text += later;
  const auto read = internal::ReadReport(Place("big", text), MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].Id, 941100);
  // The bound is the base64 size of 16 MiB: 16777216 / 3 is 5592405 with one byte over, so 5592405
  // * 4 + 4 = 22369624 bytes.
  EXPECT_LE(fs::file_size(read.records[0].ReportBase64), (16u << 20) / 3 * 4 + 4);
}

// Walks through the ways a path can lead out of the audit storage or to something that is no
// regular file, and separates these refusals from entries that are merely absent.
TEST_F(ReportFiles, ReportsOutsideTheAuditStorageAreNeverOpened) {
  // Written as a valid report with a nonzero rule id, so opening it by mistake would yield a
  // record and a JSON file that the checks at the end can see.
  const std::string victim =
      "[05/Mar/2026:07:08:09 +0100] 1 1.2.3.4 1 1.2.3.4 1\nModSecurity: Warning. [id \"1\"]\n";
  WriteFile(root_("/etc/victim"), victim);
  fs::create_symlink(root_("/etc/victim"), AuditDir() + "/20261215/link");
  fs::create_symlink(root_("/etc"), AuditDir() + "/20261215/dir");
  fs::create_directories(AuditDir() + "/20261215/sub");
  // Opening a FIFO for reading normally blocks until a writer appears, so a careless open would
  // hang the test here.
  ASSERT_EQ(::mkfifo((AuditDir() + "/20261215/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    internal::ReportState state;
  } cases[] = {
      {"dot-dot", AuditDir() + "/../../../etc/victim", internal::ReportState::kRefused},
      {"link to a file", AuditDir() + "/20261215/link", internal::ReportState::kRefused},
      {"through a linked directory", AuditDir() + "/20261215/dir/victim",
       internal::ReportState::kRefused},
      {"elsewhere", root_("/etc/victim"), internal::ReportState::kRefused},
      {"a directory", AuditDir() + "/20261215/sub", internal::ReportState::kRefused},
      {"a fifo", AuditDir() + "/20261215/fifo", internal::ReportState::kRefused},
      {"missing", AuditDir() + "/20261215/none", internal::ReportState::kMissing},
      {"missing day", "20991231/none", internal::ReportState::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ReadReport(c.path, MoSecHeader(), 65536).state, c.state) << c.name;
    // The report step keeps what it may not open: nothing goes, no record.
    ParseModSecurityReport(nullptr, c.path, MoSecHeader());
  }
  // The links, the FIFO, the directory and the outside file must all have survived the calls
  // above, as must the absence of JSON output.
  EXPECT_TRUE(fs::is_symlink(AuditDir() + "/20261215/link"));
  EXPECT_TRUE(fs::exists(AuditDir() + "/20261215/fifo"));
  EXPECT_TRUE(fs::is_directory(AuditDir() + "/20261215/sub"));
  EXPECT_EQ(ReadFile(root_("/etc/victim")), victim);
  EXPECT_FALSE(fs::exists(JsonDir()) && !fs::is_empty(JsonDir()));
}

// Reading and deleting have to resolve a relative path in the same way, so both are called with
// it.
TEST_F(ReportFiles, RelativePathIsTakenUnderTheAuditStorage) {
  const std::string path = Place("rel", Fixture("report-xss-utc"));
  const auto read = internal::ReadReport("20261215/rel", MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  ASSERT_TRUE(internal::DeleteReport("20261215/rel"));
  EXPECT_FALSE(fs::exists(path));
}

// Fixes the stored text byte for byte: key order, the key names that differ from the members
// (RuleID, RuleVersion, ReportBase), null for an empty tag list, and "<" and ">" written as
// escapes. `hostname` is not part of it and comes back empty.
TEST(ReportJson, RecordTextHasTheFixedKeysAndReadsBack) {
  MoSecTags r;
  r.Id = 941100;
  r.Msg = "XSS <b>";
  r.WebHost = "waf.test";
  r.hostname = "not written";
  r.ReportBase64 = "/x";
  auto text = EncodeTags(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"RulePath":"","LineNumber":0,"RuleID":941100,"Rev":"","Msg":"XSS \u003cb\u003e",)"
            R"("RuleExplain":"","Severity":0,"RuleVersion":"","Tags":null,"WebHost":"waf.test",)"
            R"("Timestamp":"","SourceIP":"","Path":"","UniqueID":"","DstPort":0,"UserAgent":"",)"
            R"("ReportBase":"/x"})");
  r.Tags = {"a", "b"};
  auto back = DecodeTags(*EncodeTags(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tags, r.Tags);
  EXPECT_EQ(back->Msg, r.Msg);
  EXPECT_EQ(back->Id, 941100);
  EXPECT_EQ(back->hostname, "");

  // The first 40 characters end after the first digit of the rule id. Text that stops early must
  // give a different error from text that is complete but wrong, such as the string in place of a
  // number below.
  const auto cut = DecodeTags(text->substr(0, 40));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("unexpected end of JSON input"));
  const auto wrong = DecodeTags(R"({"RuleID":"x"})");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().text().starts_with("unexpected end of JSON input"));
  // Ends in the middle of a string value, after "XS", which must also count as text that stops
  // early.
  const auto cut_in_text = DecodeTags(text->substr(0, text->find("XSS") + 2));
  ASSERT_FALSE(cut_in_text);
  EXPECT_TRUE(cut_in_text.error().text().starts_with("unexpected end of JSON input"));
  // A damaged file deeply nested is refused while it is parsed, not walked.
  const auto deep = DecodeTags(R"({"Tags":)" + std::string(100000, '[') + "]");
  ASSERT_FALSE(deep);
  EXPECT_FALSE(deep.error().text().starts_with("unexpected end of JSON input"));
}

// The limit counts bytes, and the last two cases differ by one. After 511 letters the two-byte
// character would end at byte 513 and is dropped whole, giving 511. After 510 it ends exactly at
// 512 and stays.
TEST(ReportJson, CutsAtCharacterBoundaries) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string in;
    std::size_t want;
  } cases[] = {
      {"short", "abc", 3},
      {"ascii", std::string(600, 'a'), 512},
      {"two-byte character across the limit", std::string(511, 'a') + e_acute + "zz", 511},
      {"two-byte character ending at the limit", std::string(510, 'a') + e_acute + "zz", 512},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CutBytes(c.in, 512).size(), c.want) << c.name;
}

// With the switch off, the rsyslog file goes, while JSON records already waiting must remain.
TEST(ReportMaintenance, WafOffRemovesTheAuditFeed) {
  testsupport::TempRoot root;
  WriteFile(root("/etc/rsyslog.d/00_ModSecurity.conf"), "x");
  WriteFile(root("/home/zelmar/modsecurity-json/a.json"), "{}");
  internal::maintenance(false);
  EXPECT_FALSE(fs::exists(root("/etc/rsyslog.d/00_ModSecurity.conf")));
  EXPECT_TRUE(fs::exists(root("/home/zelmar/modsecurity-json/a.json")));
}

}  // namespace
}  // namespace ModSecurityParser
