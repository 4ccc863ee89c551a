#include "tls/classcerts/pemblocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace classcerts {
namespace {

// "type:bytes" of every block the walk gives.
std::vector<std::string> Walked(std::string_view text) {
  std::vector<std::string> out;
  for (const PemBlock& b : PemBlocks(text)) out.push_back(b.type + ":" + b.bytes);
  return out;
}

TEST(PemBlocks, WalkKeepsWhatDecodesAndPassesOverTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  };
  const std::string ab = "-----BEGIN A-----\nYWI=\n-----END A-----\n";
  const Case cases[] = {
      {"two blocks in order",
       ab + "text between\n-----BEGIN B C-----\nY2Q=\n-----END B C-----",
       {"A:ab", "B C:cd"}},
      {"broken body, the walk goes on", "-----BEGIN X-----\n!!\n-----END X-----\n" + ab, {"A:ab"}},
      {"END of another type",
       "-----BEGIN A-----\nYWI=\n-----END B-----\n-----END A-----\n" + ab,
       {"A:ab"}},
      {"BEGIN inside a block breaks the outer one", "-----BEGIN A-----\nYWI=\n" + ab, {"A:ab"}},
      {"text after the BEGIN marker", "-----BEGIN A----- x\nYWI=\n-----END A-----\n", {}},
      {"CRLF lines and headers",
       "-----BEGIN K-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: X\r\n\r\nYWI=\r\n-----END K-----",
       {"K:ab"}},
      {"headers without an empty line", "-----BEGIN K-----\nA: b\nYWI=\n-----END K-----", {}},
      {"no END", "-----BEGIN A-----\nYWI=\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walked(c.text), c.blocks);
    auto first = FirstPemBlock(c.text);
    EXPECT_EQ(first.has_value(), !c.blocks.empty());
    if (first) {
      EXPECT_EQ(first->type + ":" + first->bytes, c.blocks.front());
    }
  }
}

TEST(PemBlocks, EncodedBlockWalksBackToItself) {
  const std::string bytes(100, '\xff');
  const std::string pem = PemEncode("CERTIFICATE", bytes);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(Walked(pem), std::vector<std::string>{"CERTIFICATE:" + bytes});
}

// Texts full of markers that never close (a few MB pasted as a certificate)
// took hours: every BEGIN searched the rest of the text again. The walk now
// reads them through once; the suite's time limit catches a relapse.
TEST(PemBlocks, TextsOfUnclosedMarkersAreWalkedThroughOnce) {
  const std::string ab = "-----BEGIN A-----\nYWI=\n-----END A-----\n";
  std::string same, distinct, headers, one_line, ends;
  for (int i = 0; i < 200000; ++i) {
    same += "-----BEGIN X-----\n";
    distinct += "-----BEGIN X" + std::to_string(i) + "-----\n";
    headers += "-----BEGIN X-----\nk: v\n";
    one_line += "-----BEGIN X";
    ends += "-----END Y-----\n";
  }
  for (const std::string* text : {&same, &distinct, &headers, &one_line}) {
    EXPECT_EQ(Walked(*text + ab), std::vector<std::string>{"A:ab"});
    EXPECT_EQ(Walked(ab + *text + ends), std::vector<std::string>{"A:ab"});
  }
}

}  // namespace
}  // namespace classcerts
