// A whole rebuild's live step with the real nginx: sites written into the
// live tree through the writer's steps, the tree tested once, and the sites
// that make it fail found, put back and named, whatever way they clash.
#include "mainconf/nginxsites/livebatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/atomicfile.h"
#include "core/log/log.h"
#include "support/support.h"

namespace nginxsites {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// A plain site on its own port unless the text says otherwise.
std::string Plain(int id, const std::string& name) {
  return "server { listen 127.0.0.1:" + std::to_string(18400 + id) + "; server_name " + name +
         ".test; }\n";
}
std::string Default(const std::string& name) {
  return "server { listen 127.0.0.1:18480 default_server; server_name " + name + ".test; }\n";
}
std::string Upstream(const std::string& upstream, int id, const std::string& name) {
  return "upstream " + upstream + " { server 127.0.0.1:1; }\n" + Plain(id, name);
}

// One site's live build: its server file and, when given, the one file
// that every site of the case writes.
struct SiteText {
  SiteText(std::string site, std::string all = "")
      : text(std::move(site)), shared(std::move(all)) {}
  std::string text;
  std::string shared;
};
using Sites = std::map<int, SiteText>;

class LiveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    // The real nginx, each run written down (the command log leaves out
    // the failed ones).
    t.Stub("nginx", "echo \"$*\" >> " + t("/nginx-runs.log") + "\nexec /usr/sbin/nginx \"$@\"\n");
    fs::create_directories(t("/etc/nginx/reverse.d"));
    fs::create_directories(t("/etc/nginx/shared.d"));
    t.WriteConf("/etc/nginx/nginx.conf", "  include " + t("/etc/nginx/reverse.d/*.conf") +
                                             ";\n  include " + t("/etc/nginx/shared.d/*.conf") +
                                             ";\n");
  }

  // Writes the site as a live build does; outside a batch it is tested
  // there and then.
  bool Build(int id, const SiteText& site_text) {
    NginxStructs::NginxSingleMainConf site;
    site.ID = id;
    const auto files = BeginSiteWrite(false, site);
    if (!site_text.shared.empty()) {
      EXPECT_TRUE(futils::ReplaceFile(t("/etc/nginx/shared.d/all.conf"), site_text.shared));
    }
    SaveSiteFile(files, site_text.text);
    return TestSiteFile(site, files).ok;
  }
  std::string SiteFile(int id) const {
    const std::string path = t("/etc/nginx/reverse.d/0-" + std::to_string(id) + ".conf");
    return fs::exists(path) ? ReadFile(path) : "<none>";
  }
  // The tests of the live tree so far.
  int LiveTests() const {
    const std::string live = "-c " + t("/etc/nginx/nginx.conf") + " ";
    int n = 0;
    std::istringstream lines(ReadFile(t("/nginx-runs.log")));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(live) != std::string::npos && line.ends_with(" -t")) ++n;
    }
    return n;
  }

  nginxtest::NginxRoot t;
};

TEST_F(LiveBatchTest, FindsAndPutsBackTheSitesThatMakeTheTreeFail) {
  const std::string shared = "upstream shared_u { server 127.0.0.1:1; }\n";
  const struct {
    const char* name;
    Sites before;         // built and tested one by one first
    std::string outside;  // a file of no site, written before the batch
    Sites batch;
    std::map<int, std::string> rejected;  // site -> part of nginx's message
    int tests;                            // live tests of the batch; 0: not looked at
  } cases[] = {
      {"no clash: one test",
       {{1, {Plain(1, "a")}}, {2, {Plain(2, "b")}}},
       "",
       {{1, {Plain(1, "a2")}}, {2, {Plain(2, "b2")}}, {3, {Plain(3, "c2")}}},
       {},
       1},
      {"a new site clashes with a kept one: nginx names it, two tests",
       {{1, {Default("a")}}, {2, {Plain(2, "b")}}},
       "",
       {{1, {Default("a2")}}, {2, {Plain(2, "b2")}}, {3, {Default("c2")}}},
       {{3, "a duplicate default server for 127.0.0.1:18480"}},
       2},
      {"two clashes of two kinds",
       {{1, {Upstream("u1", 1, "a")}},
        {2, {Default("b")}},
        {3, {Plain(3, "c")}},
        {4, {Plain(4, "d")}},
        {5, {Plain(5, "e")}}},
       "",
       {{1, {Upstream("u1", 1, "a2")}},
        {2, {Default("b2")}},
        {3, {Upstream("u1", 3, "c2")}},
        {4, {Plain(4, "d2")}},
        {5, {Default("e2")}}},
       {{3, "duplicate upstream \"u1\""}, {5, "a duplicate default server"}},
       0},
      {"the site nginx names is not the one that broke it",
       {{1, {"map $host $batch_v { default 1; }\n" + Plain(1, "a")}},
        {2, {"server { listen 127.0.0.1:18402; server_name b.test; return 200 $batch_v; }\n"}}},
       "",
       {{1, {Plain(1, "a2")}},
        {2, {"server { listen 127.0.0.1:18402; server_name b2.test; return 200 $batch_v; }\n"}}},
       {{1, "unknown \"batch_v\" variable"}},
       0},
      {"nginx names a file that every site writes: halves find the site",
       {{1, {Plain(1, "a"), shared}},
        {2, {Plain(2, "b"), shared}},
        {3, {Plain(3, "c"), shared}},
        {4, {Plain(4, "d"), shared}}},
       "",
       {{1, {Plain(1, "a2"), shared}},
        {2, {Plain(2, "b2"), shared}},
        {3, {Upstream("shared_u", 3, "c2"), shared}},
        {4, {Plain(4, "d2"), shared}}},
       {{3, "duplicate upstream \"shared_u\""}},
       0},
      {"the tree fails without any site of the batch: every site goes back",
       {{1, {Plain(1, "a")}}, {2, {Plain(2, "b")}}},
       "this is not nginx;\n",
       {{1, {Plain(1, "a2")}}, {2, {Plain(2, "b2")}}},
       {{1, "unknown directive \"this\""}, {2, "unknown directive \"this\""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& dir : {"/etc/nginx/reverse.d", "/etc/nginx/shared.d"}) {
      fs::remove_all(t(dir));
      fs::create_directories(t(dir));
    }
    for (const auto& [id, site] : c.before) ASSERT_TRUE(Build(id, site)) << id;
    if (!c.outside.empty())
      testsupport::WriteFile(t("/etc/nginx/shared.d/outside.conf"), c.outside);
    std::map<int, std::string> previous;
    for (const auto& [id, site] : c.batch) previous[id] = SiteFile(id);

    const int tests_before = LiveTests();
    std::vector<LiveBatch::Rejected> rejected;
    {
      LiveBatch batch;
      for (const auto& [id, site] : c.batch) EXPECT_TRUE(Build(id, site)) << id;
      rejected = batch.Finish();
    }
    if (c.tests != 0) {
      EXPECT_EQ(LiveTests() - tests_before, c.tests);
    }

    std::map<int, std::string> got;
    for (const auto& r : rejected) got[r.id] = r.error;
    ASSERT_EQ(got.size(), c.rejected.size());
    for (const auto& [id, message] : c.rejected) {
      EXPECT_NE(got[id].find(message), std::string::npos) << id << ": " << got[id];
    }
    for (const auto& [id, site] : c.batch) {
      EXPECT_EQ(SiteFile(id), c.rejected.contains(id) ? previous[id] : site.text) << id;
    }
    if (!c.batch.begin()->second.shared.empty()) {
      EXPECT_EQ(ReadFile(t("/etc/nginx/shared.d/all.conf")), shared);
    }
    if (c.outside.empty()) {
      EXPECT_TRUE(nginxtools::CheckConfig(t("/etc/nginx/nginx.conf")));
    }
    for (const auto& entry : fs::directory_iterator(t("/etc/nginx"))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".journal-")) << entry.path();
    }
  }
}

// A limit of the whole tree, which nginx reports without a file: the
// batch goes back at once, after its one test.
TEST_F(LiveBatchTest, ATreeWideErrorSendsTheWholeBatchBack) {
  // The tree allows 64 connections; each site listens on a port of its own.
  ASSERT_TRUE(Build(1, {Plain(1, "a")}));
  std::vector<LiveBatch::Rejected> rejected;
  const int tests_before = LiveTests();
  {
    LiveBatch batch;
    for (int id = 1; id <= 70; ++id) EXPECT_TRUE(Build(id, {Plain(id, "n")})) << id;
    rejected = batch.Finish();
  }
  EXPECT_EQ(LiveTests() - tests_before, 1);
  ASSERT_EQ(rejected.size(), 70u);
  EXPECT_NE(rejected[0].error.find("worker_connections are not enough"), std::string::npos)
      << rejected[0].error;
  EXPECT_EQ(SiteFile(1), Plain(1, "a"));
  EXPECT_EQ(SiteFile(70), "<none>");
  EXPECT_TRUE(nginxtools::CheckConfig(t("/etc/nginx/nginx.conf")));
}

// The batch's writes wait for one sync of their file systems, which comes
// before nginx's test of the tree; the builds after it sync as they write.
TEST_F(LiveBatchTest, SyncsItsFilesOnceBeforeTheLiveTest) {
  LiveBatch batch;
  EXPECT_TRUE(futils::DeferredSync::Active());
  EXPECT_TRUE(Build(1, {Plain(1, "a")}));
  EXPECT_TRUE(Build(2, {Plain(2, "b")}));
  EXPECT_EQ(LiveTests(), 0);
  EXPECT_TRUE(batch.Finish().empty());
  EXPECT_FALSE(futils::DeferredSync::Active());
  EXPECT_EQ(LiveTests(), 1);
  EXPECT_EQ(SiteFile(1), Plain(1, "a"));
  EXPECT_EQ(SiteFile(2), Plain(2, "b"));
}

// A build outside any batch still tests the live tree itself and puts its
// own files back.
TEST_F(LiveBatchTest, BuildsOutsideTheBatchTestTheTreeThemselves) {
  ASSERT_TRUE(Build(1, {Default("a")}));
  {
    LiveBatch batch;
    EXPECT_TRUE(Build(2, {Plain(2, "b")}));
  }
  EXPECT_FALSE(Build(3, {Default("c")}));
  EXPECT_EQ(SiteFile(3), "<none>");
  EXPECT_EQ(SiteFile(2), Plain(2, "b"));
}

}  // namespace
}  // namespace nginxsites
