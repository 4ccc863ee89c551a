/*
 * Exercises the process-wide caches through files under a temporary root and a clock that moves
 * only when a test advances it. Most cases follow one path: fill a cache or write its file, let
 * SaveCache or Init carry the entries across, then move the clock to see which still answer. Since
 * each cache is created on first use, the first call of a test decides whether its file is read by
 * that use or by Init. The later cases work on free-standing ExpiringCache objects and on DNSMem,
 * which saves and loads in a similar way.
 */
#include "core/CacheMem/CacheMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/DNSMem/DNSMem.h"
#include "core/futils/root.h"
#include "support/support.h"

namespace CacheMem {
namespace {

using std::chrono::minutes;
using testsupport::TempRoot;

// A fixed instant makes expiry times exact, so a test can compare one with kT0 plus its lifetime
// instead of a range.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Each test runs in its own process, so the process-wide caches start new.
class CacheMemTest : public ::testing::Test {
 protected:
  CacheMemTest() {
    futils::SetNowForTest(kT0);
    // SaveFile creates no directories, so WriteCacheFile needs this one beforehand.
    std::filesystem::create_directories(root_("/var/db/zelmar-core"));
  }
  ~CacheMemTest() override { futils::ResetNowForTest(); }

  // Writes a cache file holding one entry.
  void WriteCacheFile(const std::string& file, const std::string& key, nlohmann::json value,
                      minutes lifetime = minutes(60)) {
    // A throwaway cache writes the file in the real format without touching the process-wide
    // caches; the lifetime counts from the test clock.
    ExpiringCache c(std::chrono::hours(24), std::chrono::hours(1));
    c.Set(key, std::move(value), lifetime);
    // A failed ASSERT leaves only this helper: the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(c.SaveFile(root_(file)).has_value());
  }

  TempRoot root_;
};

TEST_F(CacheMemTest, InitLoadsEachFileIntoItsOwnCache) {
  WriteCacheFile("/var/db/zelmar-core/reverproxy.cache", "CachedBotsStats", {{"b", 3}});
  Init();
  ASSERT_NE(Get("CachedBotsStats"), nullptr);
  EXPECT_EQ((*Get("CachedBotsStats"))["b"], 3);
  EXPECT_EQ(GetBinCache("bash"), "");

  // With its file gone, the general cache must come out of the second Init empty, which shows that
  // Init clears before it loads.
  std::filesystem::remove(root_("/var/db/zelmar-core/reverproxy.cache"));
  WriteCacheFile("/var/db/zelmar-core/reverproxy6.cache", "bash", "/usr/bin/bash");
  Init();
  EXPECT_EQ(Get("CachedBotsStats"), nullptr);
  EXPECT_EQ(GetBinCache("bash"), "/usr/bin/bash");
}

TEST_F(CacheMemTest, EntryThatExpiredWhileSavedIsNeverAnswered) {
  Set10Mins("short", "x");
  // The entry expires at minute 10 and is saved at minute 5 with that absolute time. At minute 15
  // the load still brings it in, and Get hides it because 10 is not after 15.
  futils::AdvanceNowForTest(minutes(5));
  SaveCache();
  futils::AdvanceNowForTest(minutes(10));
  Init();
  EXPECT_EQ(Get("short"), nullptr);
}

TEST_F(CacheMemTest, SavedValuesComeBackWithTheirExpiry) {
  const nlohmann::json record = {{"10:20", {{"hits", 4}, {"ips", {"1.2.3.4"}}}}};
  Set("fingerPrintMem", record);
  Set10Mins("recent", 7);
  SetBin("nginx", "/usr/sbin/nginx");
  SaveCache();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root_("/var/db/zelmar-core"))) {
    files.push_back(e.path().filename());
  }
  // A directory is listed in no fixed order. The exact comparison also shows that no temporary
  // file was left behind.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"reverproxy.cache", "reverproxy6.cache"}));

  // LoadFile keeps a live entry over the one in the file, so "changed" gives way only because Init
  // clears first.
  Set("fingerPrintMem", "changed");
  Init();
  ASSERT_NE(Get("fingerPrintMem"), nullptr);
  EXPECT_EQ(*Get("fingerPrintMem"), record);
  EXPECT_EQ(GetBinCache("nginx"), "/usr/sbin/nginx");
  // Minute 11 is past the 10 minutes of "recent"; the next step reaches minute 31, past the 30
  // minutes of SetBin.
  futils::AdvanceNowForTest(minutes(11));
  EXPECT_EQ(Get("recent"), nullptr);
  EXPECT_NE(Get("fingerPrintMem"), nullptr);
  futils::AdvanceNowForTest(minutes(20));
  EXPECT_EQ(GetBinCache("nginx"), "");
}

TEST_F(CacheMemTest, LoadKeepsLiveEntriesAndReplacesExpiredOnes) {
  ExpiringCache saved(std::chrono::hours(24), std::chrono::hours(1));
  saved.Set("live", "from file");
  saved.Set("stale", "from file");
  const std::string file = root_("/x.cache");
  ASSERT_TRUE(saved.SaveFile(file).has_value());

  ExpiringCache c(std::chrono::hours(24), std::chrono::hours(1));
  c.Set("live", "in memory");
  // At minute 2 this entry has expired but is still in the map, so the load has to replace it
  // rather than add it.
  c.Set("stale", "in memory", minutes(1));
  futils::AdvanceNowForTest(minutes(2));
  ASSERT_TRUE(c.LoadFile(file).has_value());
  EXPECT_EQ(*c.Get("live"), "in memory");
  EXPECT_EQ(*c.Get("stale"), "from file");
}

TEST_F(CacheMemTest, MalformedOrMissingFileLeavesTheCacheEmpty) {
  // Read as CBOR, the first byte 0x6e announces a text of 14 bytes, exactly what follows. The file
  // is therefore a well-formed string, and not the object that LoadFile asks for.
  testsupport::WriteFile(root_("/var/db/zelmar-core/reverproxy.cache"), "not cbor at all");
  Init();
  EXPECT_EQ(Get("anything"), nullptr);
  ExpiringCache c(std::chrono::hours(24), std::chrono::hours(1));
  EXPECT_FALSE(c.LoadFile(root_("/missing")).has_value());
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST_F(CacheMemTest, FirstProgramPathLookupLoadsTheFileButAnswersNothing) {
  WriteCacheFile("/var/db/zelmar-core/reverproxy6.cache", "bash", "/usr/bin/bash");
  // This call creates the cache and loads the file, but answers empty because it was the creating
  // one; the same question then finds the entry.
  EXPECT_EQ(GetBinCache("bash"), "");
  EXPECT_EQ(GetBinCache("bash"), "/usr/bin/bash");
}

// The crawler check keeps its entries there with lifetimes of its own; they
// go to "reverproxy6.cache" beside the program paths and come back.
TEST_F(CacheMemTest, PersistentCacheIsTheSavedProgramPathCache) {
  WriteCacheFile("/var/db/zelmar-core/reverproxy6.cache", "bash", "/usr/bin/bash");
  // Unlike GetBinCache, PersistentCache answers from the file on the very first call.
  const auto bash = PersistentCache().Get("bash");
  ASSERT_NE(bash, nullptr) << "loaded on first use";
  EXPECT_EQ(*bash, "/usr/bin/bash");
  PersistentCache().Set("UAStat0123", {{"is_bot", true}}, std::chrono::hours(2));
  SaveCache();
  // Emptied by hand, so that what is found below can only have come from the file.
  PersistentCache().Clear();
  Init();
  const auto stat = PersistentCache().Get("UAStat0123");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ((*stat)["is_bot"], true);
  EXPECT_EQ(GetBinCache("bash"), "/usr/bin/bash");
  futils::AdvanceNowForTest(minutes(121));
  EXPECT_EQ(PersistentCache().Get("UAStat0123"), nullptr);
}

// A part kept by its user: what the file holds under its prefix (loaded
// before the part registers, or by a later Init) goes to the part and leaves
// the cache; a save writes the part's entries beside the cache's own.
TEST_F(CacheMemTest, PartTakesItsEntriesFromTheFileAndSavesThemBack) {
  {
    ExpiringCache c(std::chrono::hours(24), std::chrono::hours(1));
    c.Set("bash", "/usr/bin/bash", minutes(30));
    c.Set("Part1", 1, minutes(60));
    c.Set("Part2", 2, minutes(60));
    ASSERT_TRUE(c.SaveFile(root_("/var/db/zelmar-core/reverproxy6.cache")).has_value());
  }
  // This lookup loads the file before the part exists. Without it, registering would trigger the
  // first load, which calls `clear`, and the count checked below would be 2 instead of 1.
  ASSERT_NE(PersistentCache().Get("Part1"), nullptr);
  // The registered callbacks refer to these two locals and nothing unregisters a part, so
  // SaveCache and Init must not run in this process after the test body ends.
  std::map<std::string, int> held;
  int clears = 0;
  AddPersistentPart(
      {"Part",
       [&held] {
         // The expiry has to lie in the future, because SaveFile leaves out extra items that have
         // expired.
         std::vector<ExpiringCache::Item> items;
         for (const auto& [key, v] : held) {
           items.push_back(
               {key, std::make_shared<const nlohmann::json>(v), futils::Now() + minutes(10)});
         }
         return items;
       },
       [&held](const ExpiringCache::Item& item) { held[item.key] = item.value->get<int>(); },
       [&held, &clears] {
         held.clear();
         ++clears;
       }});
  EXPECT_EQ(held, (std::map<std::string, int>{{"Part1", 1}, {"Part2", 2}}));
  EXPECT_EQ(PersistentCache().Get("Part1"), nullptr);
  // Only "bash" remains, as its key does not begin with the prefix.
  EXPECT_EQ(PersistentCache().ItemCount(), 1u);

  // Part3 exists only in the map, so it reaches the file through `items`. Init then empties the
  // map and refills it through `take`; the count of clears proves that the three entries are not
  // leftovers.
  held["Part3"] = 3;
  SaveCache();
  Init();
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(held, (std::map<std::string, int>{{"Part1", 1}, {"Part2", 2}, {"Part3", 3}}));
  EXPECT_EQ(GetBinCache("bash"), "/usr/bin/bash");
  EXPECT_EQ(PersistentCache().Get("Part3"), nullptr);
}

// Does without the fixture, whose constructor would already have made the directory. No cache has
// been touched, so SaveCache has no file to write.
TEST(CacheMemSave, BeforeAnyUseCreatesOnlyTheDirectory) {
  TempRoot root;
  SaveCache();
  EXPECT_TRUE(std::filesystem::is_directory(root("/var/db/zelmar-core")));
  EXPECT_TRUE(std::filesystem::is_empty(root("/var/db/zelmar-core")));
}

TEST_F(CacheMemTest, CleanupDropsExpiredEntries) {
  ExpiringCache c(minutes(3), minutes(10));
  c.Set("a", 1);
  c.Set("b", 2, std::chrono::hours(1));
  futils::AdvanceNowForTest(minutes(11));
  // At minute 11 the sweep due at minute 10 runs before "c" goes in: "a" (3 minutes) goes, "b" (60
  // minutes) stays. ItemCount includes expired entries, so a missed sweep would give 3.
  c.Set("c", 3);  // a set after the interval sweeps
  EXPECT_EQ(c.ItemCount(), 2u);
  c.Delete("b");
  EXPECT_EQ(c.ItemCount(), 1u);
}

TEST_F(CacheMemTest, ItemsListsTheLiveEntriesWithTheExpiryTheyWereLoadedWith) {
  WriteCacheFile("/var/db/zelmar-core/x.cache", "kept", 5, minutes(50));
  ExpiringCache c(minutes(3), minutes(10));
  c.Set("short", 1);
  ASSERT_TRUE(c.LoadFile(root_("/var/db/zelmar-core/x.cache")).has_value());
  futils::AdvanceNowForTest(minutes(4));  // "short" has expired, not yet swept
  const auto items = c.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].key, "kept");
  EXPECT_EQ(*items[0].value, 5);
  // The loaded entry keeps the 50 minutes from its file; the 3-minute default of this cache
  // applies only to Set.
  EXPECT_EQ(items[0].expires, kT0 + minutes(50));
}

TEST_F(CacheMemTest, DnsCacheSavesAndLoadsItsAnswers) {
  DNSMem::Set("1.2.3.4", "host.example");
  ASSERT_TRUE(DNSMem::SaveCache().has_value());
  // Overwriting the saved answer lets the next check tell a reload from a value that simply stayed
  // in memory.
  DNSMem::Set("1.2.3.4", "other");
  DNSMem::Init();
  ASSERT_NE(DNSMem::Get("1.2.3.4"), nullptr);
  EXPECT_EQ(*DNSMem::Get("1.2.3.4"), "host.example");
  futils::AdvanceNowForTest(minutes(4));
  EXPECT_EQ(DNSMem::Get("1.2.3.4"), nullptr);
  // With the directory gone the save must fail, and DNSMem reports it, whereas SaveCache of
  // CacheMem returns nothing.
  std::filesystem::remove_all(root_("/var/db"));
  EXPECT_FALSE(DNSMem::SaveCache().has_value());
}

}  // namespace
}  // namespace CacheMem
