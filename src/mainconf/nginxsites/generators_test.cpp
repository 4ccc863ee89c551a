// Every site type's texts built in memory from a record and what its
// reader would have read, under a root that does not exist: a generator
// that touched the tree would fail here or leave the root behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"
#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"
#include "mainconf/Vitrification/Vitrification.h"
#include "mainconf/nginxsites/adfs.h"
#include "mainconf/nginxsites/doh.h"
#include "mainconf/nginxsites/maintenance.h"
#include "mainconf/nginxsites/php.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/static.h"
#include "mainconf/nginxsites/stream.h"

namespace nginxsites {
namespace {

using NginxStructs::NginxSingleMainConf;

// Points REVERSE_PROXY_ROOT at a path that does not exist and hands out ready-made records and
// inputs. The helpers give each section a text of its own, so a test can tell by the marker which
// input reached the output and where.
class GeneratorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty previous_ stands for a variable that was not set, and TearDown then removes the
    // variable instead of restoring it.
    if (const char* previous = std::getenv("REVERSE_PROXY_ROOT")) previous_ = previous;
    // The process id keeps test programs that run at the same time apart.
    root_ = "/nonexistent-generators-" + std::to_string(::getpid());
    // Without this check a directory left from before would make TearDown blame a generator.
    ASSERT_FALSE(std::filesystem::exists(root_));
    ::setenv("REVERSE_PROXY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // Checked after each test, so it covers all the generators that test called.
    EXPECT_FALSE(std::filesystem::exists(root_)) << "a generator wrote below the root";
    if (previous_.empty()) {
      ::unsetenv("REVERSE_PROXY_ROOT");
    } else {
      ::setenv("REVERSE_PROXY_ROOT", previous_.c_str(), 1);
    }
  }

  // ID 7 is the 7 in the expected file names, and StubModulesRules is a marker expected in
  // root-directives/7.conf. BasePath goes through futils::Root, so this must run after SetUp has
  // set the variable.
  static NginxSingleMainConf Site(std::int64_t type) {
    NginxSingleMainConf s;
    s.ID = 7;
    s.Type = type;
    s.Servicename = "www";
    s.Listen_port_directive = "\tlisten 127.0.0.1:8443 ssl;";
    s.ServerNames = "\tserver_name www.example;";
    s.StubModulesRules = "#\tstub rules";
    s.BasePath = futils::Root("/etc/nginx");
    return s;
  }

  // A head that passed: the server block is opened and left open for the generator to close, with
  // no error and no side files.
  static ConfiguratorFirstSection::HeadResult Head() {
    return {"server {\n\tlisten 127.0.0.1:8443 ssl;", std::nullopt, {}};
  }

  // What every feature and the WAF give, each marked with its own name.
  static ServerFeatures Features() {
    // Designated initializers must follow the order in which the struct declares its fields, so a
    // new field has to be put in at its place.
    return {.templates = "#\ttemplates",
            .stream_access = "#\tstream access",
            .reputation = "#\treputation",
            .harden = "#\tharden",
            .waf = "\tmodsecurity on;",
            .buffering = "#\tbuffering",
            .pagespeed = "#\tpagespeed",
            .acme = "#\tacme",
            .default_paths = "#\tdefault paths",
            .gzip = "#\tgzip",
            .large_files = "#\tlarge files",
            .rewrites = "#\trewrites",
            .side_files = {}};
  }
  // Filled by position: the five texts, then the side files. A test that needs maps replaces
  // side_files afterwards.
  static Filters SomeFilters() {
    return {"#\tredirects", "#\tagents", "#\tgeoip", "#\tblocking", "#\text", {}};
  }
  static LocalSiteBase Base() {
    return {"#\tsecurity", "#\ttls", "\tproxy_pass http://x;", SomeFilters(), {}};
  }
  // The inputs of a PHP or static site.
  template <class Inputs>
  static Inputs Local() {
    // Works for both input types because each has the members base and features.
    Inputs in;
    in.base = Base();
    in.features = Features();
    return in;
  }

  std::string previous_;
  std::string root_;
};

// The texts are built by a call and not stored, so each row is generated inside the test's loop,
// where its name can be reported.
struct Row {
  const char* name;
  std::function<SiteTexts()> build;
  std::vector<std::string> lines;       // each stands in the server file, whole lines
  std::vector<std::string> side_files;  // names, in order
};

// For each type this checks some whole lines of the server file and the full list of side files;
// it does not compare the whole text.
TEST_F(GeneratorsTest, EachTypeBuildsItsTextsInMemory) {
  const std::string root = root_;
  const std::string base = root + "/etc/nginx";
  const Row rows[] = {
      {"reverse proxy",
       [] {
         ConfiguratorReverseProxySingle::Inputs in;
         in.head = Head();
         in.filters = SomeFilters();
         in.features = Features();
         // The body must not show up as a line to look for in the server file: the file is
         // expected to include root-directives/7.conf instead.
         in.proxy_body = "\tproxy_pass http://backends7;";
         return ConfiguratorReverseProxySingle::Texts(Site(2), in);
       },
       {"\tmodsecurity on;", "#\treputation", "\t\tinclude " + base + "/root-directives/7.conf;",
        "#\t End of Block"},
       {"root-directives/7.conf"}},
      {"reverse proxy, failed head",
       [] {
         ConfiguratorReverseProxySingle::Inputs in;
         // The head's text is still part of the server file beside the error, and no
         // root-directives file is returned.
         in.head = {"server {", futils::Fail("No ServerNames for this site"), {}};
         return ConfiguratorReverseProxySingle::Texts(Site(2), in);
       },
       {"server {"},
       {}},
      {"php",
       [] {
         auto site = Site(1);
         // The engine number picks the directory: 2 gives phpreverse/2 both for the document root
         // and for the PHP socket.
         site.Phpengine = 2;
         site.Limit_conn = 3;
         return PhpTexts(site, Local<PhpInputs>());
       },
       {"\tlimit_conn\taddr 3;", "#\ttls", "\troot " + root + "/home/zelmar/phpreverse/2/var/www;",
        "\t\tfastcgi_pass \t   unix:" + root + "/home/zelmar/phpreverse/2/var/run/php.sock;"},
       {"root-directives/7.conf"}},
      {"php, redirect only",
       [] {
         auto site = Site(1);
         // The inputs can stay empty because such a site only answers with a redirect. The value
         // has no scheme, so the expected line takes the request's through $scheme.
         site.RedirectQueries = "www.example.org";
         return PhpTexts(site, PhpInputs{});
       },
       {"\treturn 302 $scheme://www.example.org/$request_uri;"},
       {}},
      {"static",
       [] {
         auto site = Site(9);
         // Given without the root prefix; the expected root line shows that the generator adds it.
         site.WebDirectory = "/home/www/7";
         return StaticTexts(site, Local<StaticInputs>());
       },
       {"\troot " + root + "/home/www/7;", "\t\tinclude " + base + "/root-directives/7.conf;",
        "#\text"},
       {"root-directives/7.conf"}},
      {"dns over https",
       [] {
         DohInputs in;
         in.head = Head();
         in.filters = SomeFilters();
         in.features = Features();
         auto site = Site(15);
         // ReadDoh is not run here, so the port it would store has to be set by hand for the
         // stream server's listen line.
         site.DNSDOHPort = 10007;
         return DohTexts(site, in);
       },
       {"\t\tproxy_pass http://dohloop7;", "\tmodsecurity on;"},
       {"upstream.d/0-7.conf", "root-directives/7.conf"}},
      {"stream",
       [] {
         return StreamTexts(Site(5), {"\tlog_format quorv_7 escape=json '{}';", "", "", "", {}});
       },
       {"\tproxy_pass backends7;"},
       {"logformat/7.conf"}},
      {"adfs",
       [] {
         // This type's inputs are given no head, unlike the proxy and DNS-over-HTTPS rows.
         AdfsInputs in;
         in.filters = SomeFilters();
         in.features.harden = "#\tharden";
         return AdfsTexts(Site(13), in);
       },
       {"\tlocation /adfs {", "\t\tproxy_pass https://backends7;", "#\tharden"},
       {}},
      {"agent",
       [] { return ConfiguratorReverseTarselAgent::Texts(Site(16), {}); },
       {"\tssl_verify_client optional;", "\t\tproxy_pass https://tarsel_agent;"},
       {}},
      {"default server",
       [] {
         ConfiguratorSingleBlackHole::Inputs in;
         in.interfaces = {{"lo", "127.0.0.1"}, {"eth9", "10.1.2.3"}};
         return ConfiguratorSingleBlackHole::Texts(Site(14), in);
       },
       {"\tlisten 10.1.2.3:443 ssl default_server;", "\tallow 10.1.2.3;", "#\tInterface lo"},
       {}},
      {"maintenance",
       [] {
         MaintenanceInputs in;
         in.head = Head();
         // Only the path is handed over. No such file has to exist, as the generator must not open
         // it.
         in.page = "/templates/page.html";
         return MaintenanceTexts(Site(2), in);
       },
       {"\t\treturn 503; # Service Unavailable", "\troot " + root + "/home/nginx/maintenance/7;"},
       {}},
      {"showcase",
       [] {
         Vitrification::Inputs in;
         // The site ID becomes part of the variable name, so site 7 tests $known_host7.
         in.head = Head();
         return Vitrification::Texts(Site(2), in);
       },
       {"\tif ($known_host7 = 0) { return 404; }"},
       {}},
  };
  for (const auto& row : rows) {
    const SiteTexts texts = row.build();
    // Line ends on both sides let the first and the last line match as whole lines too, and keep a
    // marker from matching inside a longer line.
    const std::string file = "\n" + texts.site_file + "\n";
    for (const auto& line : row.lines) {
      EXPECT_NE(file.find("\n" + line + "\n"), std::string::npos)
          << row.name << ": " << line << "\n"
          << texts.site_file;
    }
    std::vector<std::string> names;
    for (const auto& side : texts.side_files) names.push_back(side.name);
    // Comparing the whole list fixes the order and fails on an extra file as well as on a missing
    // one.
    EXPECT_EQ(names, row.side_files) << row.name;
  }
}

// The files the features and the WAF return from the read step go to the
// writer before the type's own side files, whatever the type.
TEST_F(GeneratorsTest, FeatureSideFilesComeFirst) {
  // One file to write and one to remove, so both kinds must keep their place in the list.
  const std::vector<NamedText> waf = {{"modsecurities/nginx-7.conf", "#\twaf"},
                                      NamedText::Removal("modsecurities/locations-7.conf")};
  ServerFeatures features = Features();
  features.side_files = waf;
  // The ADFS and agent types take this struct instead of ServerFeatures, so the same files are put
  // into both.
  FrontFeatures front;
  front.side_files = waf;
  const Row rows[] = {
      {"reverse proxy",
       [&] {
         ConfiguratorReverseProxySingle::Inputs in;
         in.head = Head();
         in.features = features;
         return ConfiguratorReverseProxySingle::Texts(Site(2), in);
       },
       {},
       {"root-directives/7.conf"}},
      {"php",
       [&] {
         auto in = Local<PhpInputs>();
         in.features = features;
         return PhpTexts(Site(1), in);
       },
       {},
       {"root-directives/7.conf"}},
      {"static",
       [&] {
         auto in = Local<StaticInputs>();
         in.features = features;
         return StaticTexts(Site(9), in);
       },
       {},
       {"root-directives/7.conf"}},
      {"dns over https",
       [&] {
         DohInputs in;
         in.head = Head();
         in.features = features;
         return DohTexts(Site(15), in);
       },
       {},
       {"upstream.d/0-7.conf", "root-directives/7.conf"}},
      {"adfs",
       [&] {
         // This type adds no side file of its own, so the expected list is just the two firewall
         // entries.
         AdfsInputs in;
         in.features = front;
         return AdfsTexts(Site(13), in);
       },
       {},
       {}},
      {"agent",
       [&] {
         ConfiguratorReverseTarselAgent::Inputs in;
         in.features = front;
         return ConfiguratorReverseTarselAgent::Texts(Site(16), in);
       },
       {},
       {}},
  };
  for (const auto& row : rows) {
    const SiteTexts texts = row.build();
    // The row lists only the type's own files; the two shared ones are put in front here, once for
    // all the rows.
    std::vector<std::string> want = {"modsecurities/nginx-7.conf",
                                     "modsecurities/locations-7.conf"};
    want.insert(want.end(), row.side_files.begin(), row.side_files.end());
    std::vector<std::string> names;
    for (const auto& side : texts.side_files) names.push_back(side.name);
    EXPECT_EQ(names, want) << row.name;
    // Stops before the two index accesses below would go past the end.
    ASSERT_GE(texts.side_files.size(), 2u) << row.name;
    EXPECT_EQ(texts.side_files[0].text, "#\twaf") << row.name;
    // A removal entry must arrive still marked as one. The names alone would not show that the
    // mark was lost.
    EXPECT_TRUE(texts.side_files[1].remove) << row.name;
  }
}

// The filters' maps, read first, go to the writer first, then the other
// features' files, then the type's own; a head that fails still takes the
// maps its filters returned.
TEST_F(GeneratorsTest, FilterMapsComeFirstAlsoAfterAFailedHead) {
  // Again a file to write and a removal, this time from the filters, so the test can follow both
  // through a failed head.
  const std::vector<NamedText> maps = {{"maps.d/UserAgents.7.map", "map {}"},
                                       NamedText::Removal("maps.d/Countries.7.map")};
  Filters filters = SomeFilters();
  filters.side_files = maps;
  ServerFeatures features = Features();
  // A different name from the maps, so the list shows which group comes first.
  features.side_files = {{"pagespeed/7.conf", "#"}};
  FrontFeatures front;
  front.side_files = features.side_files;
  // Text, error and no side files: whatever a failed row returns must then come from the filters
  // or from the type itself.
  const ConfiguratorFirstSection::HeadResult failed{"# head", futils::Fail("no names"), {}};
  // What follows the maps for a type that has both a feature file and root directives; the proxy
  // and PHP rows share it.
  const std::vector<std::string> after = {"pagespeed/7.conf", "root-directives/7.conf"};
  const Row rows[] = {
      {"reverse proxy",
       [&] {
         ConfiguratorReverseProxySingle::Inputs in;
         in.head = Head();
         in.filters = filters;
         in.features = features;
         return ConfiguratorReverseProxySingle::Texts(Site(2), in);
       },
       {},
       after},
      {"reverse proxy, failed head",
       [&] {
         ConfiguratorReverseProxySingle::Inputs in;
         // With the head failed, the maps alone are left; the root directives of the passing row
         // are gone.
         in.head = failed;
         in.filters = filters;
         return ConfiguratorReverseProxySingle::Texts(Site(2), in);
       },
       {},
       {}},
      {"php",
       [&] {
         auto in = Local<PhpInputs>();
         in.base.filters = filters;
         in.features = features;
         return PhpTexts(Site(1), in);
       },
       {},
       after},
      {"dns over https, failed head",
       [&] {
         DohInputs in;
         // Unlike the reverse proxy, this type still returns its stream server file after a failed
         // head, because DohTexts makes it before looking at the error. The root directives are
         // left out.
         in.head = failed;
         in.filters = filters;
         return DohTexts(Site(15), in);
       },
       {},
       {"upstream.d/0-7.conf"}},
      {"adfs",
       [&] {
         AdfsInputs in;
         in.filters = filters;
         in.features = front;
         return AdfsTexts(Site(13), in);
       },
       {},
       {"pagespeed/7.conf"}},
      {"agent",
       [&] {
         ConfiguratorReverseTarselAgent::Inputs in;
         // The agent's inputs take the maps as a bare list, not inside a Filters value.
         in.filter_files = maps;
         in.features = front;
         return ConfiguratorReverseTarselAgent::Texts(Site(16), in);
       },
       {},
       {"pagespeed/7.conf"}},
      {"stream",
       [&] {
         // The stream inputs have no Filters either; the maps are the last member, after the four
         // texts.
         StreamInputs in{"\tlog_format quorv_7 escape=json '{}';", "", "", "", maps};
         return StreamTexts(Site(5), in);
       },
       {},
       {"logformat/7.conf"}},
  };
  for (const auto& row : rows) {
    const SiteTexts texts = row.build();
    // The maps lead in each row, also where the head failed and nothing else may follow them.
    std::vector<std::string> want = {"maps.d/UserAgents.7.map", "maps.d/Countries.7.map"};
    want.insert(want.end(), row.side_files.begin(), row.side_files.end());
    std::vector<std::string> names;
    for (const auto& side : texts.side_files) names.push_back(side.name);
    EXPECT_EQ(names, want) << row.name;
    ASSERT_GE(texts.side_files.size(), 2u) << row.name;
    EXPECT_TRUE(texts.side_files[1].remove) << row.name;
  }
}

// The files of the head's read (header-hiding file, WAF loader, status
// server) go to the writer before the features', also after a failed head,
// whose build writes them as it did when the head wrote them itself.
TEST_F(GeneratorsTest, HeadSideFilesComeFirstWhetherTheHeadPassedOrNot) {
  // Runs the same rows with and without an error in the head, and the head's file must come first
  // both times.
  for (const bool passed : {true, false}) {
    SCOPED_TRACE(passed ? "passed" : "failed");
    ConfiguratorFirstSection::HeadResult head = Head();
    // Only the error is added. The text and the side files stay the same, so a difference in the
    // result comes from the failure.
    if (!passed) head.error = futils::Fail("No ServerNames for this site");
    head.side_files = {{"root-directives/RemoveHeaders.7.conf", "#\theaders"}};
    ServerFeatures features = Features();
    features.side_files = {{"modsecurities/nginx-7.conf", "#\twaf"}};
    // A row type of its own, since these rows need a flag that says whether the features' files
    // may follow instead of a list of names.
    const struct {
      const char* name;
      bool features;  // the type reads the server features
      std::function<SiteTexts()> build;
    } rows[] = {
        {"reverse proxy", true,
         [&] {
           ConfiguratorReverseProxySingle::Inputs in;
           in.head = head;
           in.features = features;
           return ConfiguratorReverseProxySingle::Texts(Site(2), in);
         }},
        {"dns over https", true,
         [&] {
           DohInputs in;
           in.head = head;
           in.features = features;
           return DohTexts(Site(15), in);
         }},
        {"maintenance", false,
         [&] {
           MaintenanceInputs in;
           // This type gets no features, so the firewall file must be missing even when the head
           // passed.
           in.head = head;
           return MaintenanceTexts(Site(2), in);
         }},
        {"showcase", false,
         [&] {
           Vitrification::Inputs in;
           in.head = head;
           return Vitrification::Texts(Site(2), in);
         }},
    };
    for (const auto& row : rows) {
      const SiteTexts texts = row.build();
      ASSERT_FALSE(texts.side_files.empty()) << row.name;
      EXPECT_EQ(texts.side_files[0].name, "root-directives/RemoveHeaders.7.conf") << row.name;
      EXPECT_EQ(texts.side_files[0].text, "#\theaders") << row.name;
      // The size is tested first because a list may hold the head's file alone, as after a failed
      // maintenance head.
      const bool with_features =
          texts.side_files.size() > 1 && texts.side_files[1].name == "modsecurities/nginx-7.conf";
      // Checks both directions: the firewall file follows when the head passed and the type reads
      // features, and is absent otherwise, although the inputs of a failed head still hold it.
      EXPECT_EQ(with_features, passed && row.features) << row.name;
    }
  }
}

TEST_F(GeneratorsTest, RootDirectivesHoldTheStubRulesAndTheProxyBody) {
  const auto texts = StaticTexts(Site(9), Local<StaticInputs>());
  ASSERT_EQ(texts.side_files.size(), 1u);
  // The stub rules stand before the proxy body, and each part ends its line. The server file
  // reaches this text through an include.
  EXPECT_EQ(texts.side_files[0].text, "#\tstub rules\n\tproxy_pass http://x;\n");
}

TEST_F(GeneratorsTest, FailedHeadLeavesOnlyTheErrorFile) {
  MaintenanceInputs in;
  in.head = {"server {", futils::Fail("No ServerNames for this site"), {}};
  const auto texts = MaintenanceTexts(Site(2), in);
  // The error text opens as an nginx comment and names the reason. No side files are expected,
  // because this head brought none.
  EXPECT_TRUE(texts.site_file.starts_with("#\t")) << texts.site_file;
  EXPECT_NE(texts.site_file.find("No ServerNames for this site"), std::string::npos);
  EXPECT_TRUE(texts.site_file.ends_with(" END WITH ERROR\n")) << texts.site_file;
  EXPECT_TRUE(texts.side_files.empty());
}

// The layout of the shared server level, section by section.
TEST(ServerSkeleton, LaysTheSectionsOutInTheirOrder) {
  struct Case {
    const char* name;
    // An empty optional leaves out the section together with its heading, which is different from
    // a section with an empty text.
    std::optional<std::string> rewrites, tls;
    // The part after the access rules, the only one that differs between the cases. The two "#"
    // lines stay in each, while the END line goes when neither section is present.
    const char* tail;
  };
  const Case cases[] = {
      {"rewrites and tls", "RW", "TLS",
       "#\n#\n#\t ----------------------- Rewrite Directives\nRW\n"
       "#\t ----------------------- SSL Directives\nTLS\n#\t ----------------------- END"},
      {"rewrites only", "RW", std::nullopt,
       "#\n#\n#\t ----------------------- Rewrite Directives\nRW\n#\t ----------------------- END"},
      {"neither", std::nullopt, std::nullopt, "#\n#"},
  };
  for (const auto& c : cases) {
    // Each section gets a word of its own, so a swap of two sections changes the result.
    ServerSections s;
    s.opening = {"OPEN"};
    s.filters = {"F1", "F2"};
    s.limits = {"LIMIT"};
    s.harden = "HARDEN";
    s.waf = "WAF";
    s.waf_end = "WAF END";
    s.features = {"FEAT"};
    s.access_rules = {"ACCESS"};
    s.rewrites = c.rewrites;
    s.tls = c.tls;
    ContextText entries;
    AppendServerSkeleton(entries, s);
    // Compared as one string, so the headings between the sections are fixed as well as their
    // order.
    EXPECT_EQ(
        entries.Render("\t"),
        std::string("OPEN\n"
                    "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs "
                    "-------------------\n"
                    "F1\nF2\n#\t ------------------- FILTERS END -------------------\n"
                    "LIMIT\nHARDEN\n"
                    "#\t ------------------- Web Application Firewall -------------------\n"
                    "WAF\nWAF END\nFEAT\n#\t ----------------------- ACCESS RULES\nACCESS\n") +
            c.tail)
        << c.name;
  }
}

// What each type's shape takes from the features: the filters it lists,
// the connection limit and the hardening that DenyAccess replaces.
TEST(ServerSkeleton, ShapeChoosesTheSections) {
  struct Case {
    const char* name;
    SkeletonShape shape;
    // A limit counts only when the shape asks for it and the number is not zero: 5 gives two lines
    // for PHP and none for the proxy, and 0 gives none even with limit_conn on.
    std::int64_t deny, limit;
    // The letters are the markers set in the loop below: R, U, G, B and E from the filters, S from
    // the stream access and REP from the reputation. E goes when extensions is false, and REP
    // comes only with reputation.
    std::vector<std::string> filters, limits;
    // With deny set, "deny all;" takes the place of the hardening marker H; the two never stand
    // together.
    const char* harden;
  };
  const Case cases[] = {
      {"proxy",
       {.extensions = true, .reputation = true},
       0,
       5,
       {"R", "U", "G", "B", "E", "S", "REP"},
       {},
       "H"},
      {"php",
       {.extensions = false, .limit_conn = true},
       0,
       5,
       {"R", "U", "G", "B", "S"},
       {"\tlimit_conn\taddr 5;", "\tlimit_conn_log_level error;"},
       "H"},
      {"no limit set", {.limit_conn = true}, 0, 0, {"R", "U", "G", "B", "E", "S"}, {}, "H"},
      {"deny all", {}, 1, 0, {"R", "U", "G", "B", "E", "S"}, {}, "\tdeny all;"},
  };
  for (const auto& c : cases) {
    // A fresh record per case, so a deny or limit value cannot carry over to the next one.
    NginxSingleMainConf site;
    site.DenyAccess = c.deny;
    site.Limit_conn = c.limit;
    ServerFeatures f;
    f.stream_access = "S";
    f.reputation = "REP";
    f.harden = "H";
    // The filter texts are given by position, and all of them are present in each case, so a
    // missing one was left out by the shape.
    const auto s = SectionsOf(site, {"R", "U", "G", "B", "E", {}}, f, c.shape, "SEC");
    // The sections hold ContextText values, so the expected strings are converted before the
    // comparison.
    EXPECT_EQ(s.filters, std::vector<ContextText>(c.filters.begin(), c.filters.end())) << c.name;
    EXPECT_EQ(s.limits, c.limits) << c.name;
    EXPECT_EQ(s.harden, c.harden) << c.name;
    // The security text handed in as the last argument must lead the access rules, whatever the
    // shape.
    EXPECT_EQ(s.access_rules.front(), "SEC") << c.name;
  }
}

}  // namespace
}  // namespace nginxsites
