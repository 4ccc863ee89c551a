/*
 * Checks FlagSet from the outside with one fixed set of three flags, one of each kind. Declared
 * builds the set, ParseWith runs Parse on it with an in-memory error stream, and the case tables
 * compare the parsed values, the exit status and the printed text. The last test calls Usage
 * directly, without parsing.
 */
#include "daemon/CommandLines/flagset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace CommandLines {
namespace {

// The flags are declared out of name order, so the usage test shows the sorting and not the order
// of declaration.
FlagSet Declared() {
  FlagSet f("reverse-proxy");
  f.Bool("debug", "Run Debug mode");
  f.Int("nginx-single", "Write configuration");
  f.String("cert-to-site", "Rebuild Certificates");
  return f;
}

struct Outcome {
  std::optional<int> status;
  std::string err;
};

Outcome ParseWith(FlagSet& f, const std::vector<std::string>& args) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* err = ::open_memstream(&buf, &len);
  Outcome o{f.Parse(args, err), ""};
  // open_memstream brings buf and len up to date at a flush or close, so the stream is closed
  // before they are read; the buffer then has to be freed here.
  std::fclose(err);
  o.err.assign(buf, len);
  std::free(buf);
  return o;
}

TEST(FlagSet, FormsOfFlagsAndValues) {
  // A string flag takes the next argument even when it starts with a dash: "-cert-to-site",
  // "-debug" stores "-debug" and leaves debug false. "-cert-to-site=" already has its (empty)
  // value, so the "-debug" after it is parsed as a flag.
  const struct {
    std::vector<std::string> args;
    bool debug;
    std::int64_t single;
    std::string cert;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-debug"}, true, 0, "", {}},
      {{"--debug=false"}, false, 0, "", {}},
      {{"-nginx-single", "12"}, false, 12, "", {}},
      {{"--nginx-single=-3", "-debug"}, true, -3, "", {}},
      {{"-cert-to-site=", "-debug"}, true, 0, "", {}},
      {{"-cert-to-site", "-debug"}, false, 0, "-debug", {}},
      // Parsing stops at the first argument that is not a flag, and after "--".
      {{"-debug", "run", "-nginx-single", "4"}, true, 0, "", {"run", "-nginx-single", "4"}},
      {{"--", "-debug"}, false, 0, "", {"-debug"}},
      {{"-nginx-single", "0x10"}, false, 16, "", {}},
  };
  for (const auto& c : cases) {
    FlagSet f = Declared();
    auto o = ParseWith(f, c.args);
    // A status of 0 fails here too: the check is whether the optional holds a value.
    ASSERT_FALSE(o.status) << c.args[0] << ": " << o.err;
    EXPECT_EQ(f.GetBool("debug"), c.debug) << c.args[0];
    EXPECT_EQ(f.GetInt("nginx-single"), c.single) << c.args[0];
    EXPECT_EQ(f.GetString("cert-to-site"), c.cert) << c.args[0];
    EXPECT_EQ(f.Rest(), c.rest) << c.args[0];
  }
}

TEST(FlagSet, ErrorsEndWithTwoAndHelpWithZero) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"--nginx-single=abc"}, 2, "invalid value \"abc\" for flag -nginx-single: parse error"},
      {{"-nginx-single"}, 2, "flag needs an argument: -nginx-single"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---debug"}, 2, "bad flag syntax: ---debug"},
      {{"-h"}, 0, "Usage of reverse-proxy:"},
      {{"--help", "-nosuch"}, 0, "Usage of reverse-proxy:"},
  };
  for (const auto& c : cases) {
    FlagSet f = Declared();
    auto o = ParseWith(f, c.args);
    // Stops the test before an empty optional would be dereferenced below.
    ASSERT_TRUE(o.status) << c.args[0];
    EXPECT_EQ(*o.status, c.status) << c.args[0];
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    // The usage has to appear after an error message as well as after a help request.
    EXPECT_NE(o.err.find("  -nginx-single int\n    \tWrite configuration\n"), std::string::npos)
        << o.err;
  }
}

TEST(FlagSet, UsageListsFlagsInNameOrder) {
  EXPECT_EQ(Declared().Usage(),
            "Usage of reverse-proxy:\n"
            "  -cert-to-site string\n    \tRebuild Certificates\n"
            "  -debug\n    \tRun Debug mode\n"
            "  -nginx-single int\n    \tWrite configuration\n");
}

}  // namespace
}  // namespace CommandLines
