/*
 * Checks the member file against real files in a temporary root. Object texts are compared with a
 * whole encoding of the same members by JsonWriter, and the stamps show when a file was left alone
 * or changed from outside. The array case compares literal texts, since there the order comes from
 * Fill.
 */
#include "core/futils/memberfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/futils/jsonwriter.h"
#include "support/support.h"

namespace futils {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// What a whole write of the same members gives: the reference text.
std::string Whole(const std::map<std::string, std::string>& members) {
  // The values are parsed and encoded again here, while MemberFile copies them as they are. The
  // two texts agree only if each value is already spelled as JsonWriter spells it.
  JsonWriter w;
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    w.Value(nlohmann::json::parse(value));
  }
  w.EndObject();
  return w.Take();
}

class MemberFileTest : public ::testing::Test {
 protected:
  testsupport::TempRoot root_;
  std::string path_ = root_("/members.json");
};

TEST_F(MemberFileTest, ObjectMembersStayInTheOrderOfAWholeWrite) {
  std::map<std::string, std::string> reference = {
      {"1", R"({"a":1})"}, {"2", "[]"}, {"9", R"("x\u003cy")"}};
  MemberFile f(MemberFile::Form::kObject);
  ASSERT_TRUE(f.Fill(path_, {reference.begin(), reference.end()}));
  EXPECT_EQ(ReadFile(path_), Whole(reference));
  EXPECT_TRUE(f.Current(path_));

  struct Step {
    const char* name;
    const char* member;
    const char* value;  // nullptr: erase
  };
  // "10" must land between "1" and "2", as bytes and not numbers decide, and "0" before both. The
  // name with < and a quote checks that keys are escaped as JsonWriter does it.
  const Step steps[] = {
      {"between_as_text", "10", "0"},    {"first", "0", "true"},  {"replace", "2", R"([1,2])"},
      {"escaped_name", "a<\"b", "null"}, {"erase", "1", nullptr}, {"erase_missing", "77", nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.value == nullptr) {
      f.Erase(s.member);
      reference.erase(s.member);
    } else {
      EXPECT_TRUE(f.Set(s.member, s.value));
      reference[s.member] = s.value;
    }
    ASSERT_TRUE(f.Save(path_));
    EXPECT_EQ(ReadFile(path_), Whole(reference));
    EXPECT_TRUE(f.Current(path_));
  }
  ASSERT_NE(f.Get("2"), nullptr);
  EXPECT_EQ(*f.Get("2"), "[1,2]");
  EXPECT_EQ(f.Get("1"), nullptr);
}

TEST_F(MemberFileTest, UnchangedMembersWriteNothing) {
  MemberFile f(MemberFile::Form::kObject);
  ASSERT_TRUE(f.Fill(path_, {{"1", "1"}}));
  FileStamp before;
  ASSERT_TRUE(StampOf(path_, before));
  // Setting an equal value reports success but leaves dirty_ down, so the Save below returns
  // before writing.
  EXPECT_TRUE(f.Set("1", "1"));
  ASSERT_TRUE(f.Save(path_));
  FileStamp after;
  ASSERT_TRUE(StampOf(path_, after));
  EXPECT_EQ(after, before);
  // A whole fill with the same text keeps the file too.
  ASSERT_TRUE(f.Fill(path_, {{"1", "1"}}));
  ASSERT_TRUE(StampOf(path_, after));
  EXPECT_EQ(after, before);
}

TEST_F(MemberFileTest, FileChangedOrMovedElsewhereIsNoLongerCurrent) {
  MemberFile f(MemberFile::Form::kObject);
  ASSERT_TRUE(f.Fill(path_, {{"1", "1"}}));
  EXPECT_FALSE(f.Current(root_("/other.json")));
  // The new text is as long as the old one, 7 bytes, so the size cannot give the change away; the
  // times or the inode must.
  WriteFile(path_, R"({"1":2})");
  EXPECT_FALSE(f.Current(path_));
  ASSERT_TRUE(f.Fill(path_, {{"1", "1"}}));
  std::filesystem::remove(path_);
  EXPECT_FALSE(f.Current(path_));
  ASSERT_TRUE(f.Fill(path_, {{"1", "1"}}));
  f.Reset();
  EXPECT_FALSE(f.Current(path_));
}

TEST_F(MemberFileTest, ArrayKeepsItsOrderAndAddsNoMember) {
  MemberFile f(MemberFile::Form::kArray);
  ASSERT_TRUE(f.Fill(path_, {{"9", R"({"ID":9})"}, {"2", R"({"ID":2})"}}));
  EXPECT_EQ(ReadFile(path_), R"([{"ID":9},{"ID":2}])");
  EXPECT_TRUE(f.Set("2", R"({"ID":2,"x":1})"));
  // An unknown name has no position in an array, so Set refuses it and the text stays as it was.
  EXPECT_FALSE(f.Set("5", R"({"ID":5})"));
  f.Erase("9");
  ASSERT_TRUE(f.Save(path_));
  EXPECT_EQ(ReadFile(path_), R"([{"ID":2,"x":1}])");
  f.Erase("2");
  ASSERT_TRUE(f.Save(path_));
  EXPECT_EQ(ReadFile(path_), "[]");
}

}  // namespace
}  // namespace futils
