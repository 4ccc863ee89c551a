// The generated challenge texts as programs: each compiles as Lua whatever
// the key holds, and the page's own SHA-256 gives the standard digests
// under njs.
#include "features/GlobalConfigs/challenge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/futils/gentext.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

using testsupport::Capture;

// luajit -bl parses the text and lists its bytecode without running it, so scripts that need ngx
// can be checked outside nginx. A syntax error makes luajit exit non-zero, which skips the echo
// and leaves no "ok" to compare.
std::string Compiles(const testsupport::TempRoot& root, const std::string& text) {
  const std::string file = root("/script.lua");
  testsupport::WriteFile(file, text);
  return Capture("luajit -bl " + futils::ShellQuote(file) + " >/dev/null 2>&1 && echo ok");
}

TEST(ChallengeScripts, CompileWithAnyKeyWhichStaysALiteral) {
  testsupport::TempRoot root;
  // Quotes, long-bracket ends and line breaks must not end the literal.
  const std::string key = "k\"]]==]\n') os.exit(1) --\\";
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> text;
  } cases[] = {
      {"page", ChallengePageLua},
      {"verifier", ChallengeVerifyLua},
      {"gate", AccessGateLua},
      {"key module", BotSecretLua},
  };
  for (const auto& c : cases) {
    const std::string text = c.text(key);
    EXPECT_EQ(Compiles(root, text), "ok\n") << c.name;
    // A script could compile with the key dropped or altered, so the exact quoted line is looked
    // for too; the line break after it shows that nothing else follows the literal.
    EXPECT_NE(text.find("local FALLBACK_KEY = " + futils::LuaQuote(key) + "\n"), std::string::npos)
        << c.name;
  }
  // The trap script takes a number and no key, so it stays outside the table.
  EXPECT_EQ(Compiles(root, TrapLua(12)), "ok\n");
}

TEST(ChallengeScripts, TrapScriptsOfTwoSitesDifferOnlyInTheSiteId) {
  std::string a = TrapLua(12);
  const std::string b = TrapLua(345);
  // rfind from position 0 matches only at the very start. The replace below cuts by position, so
  // it needs this prefix to hold.
  ASSERT_EQ(a.rfind("local SITE_ID = 12\n", 0), 0u) << a;
  a.replace(0, std::string("local SITE_ID = 12").size(), "local SITE_ID = 345");
  EXPECT_EQ(a, b);
}

// Browsers on plain-http pages use the page's own SHA-256: the function as
// the page carries it, run by njs, against FIPS 180-4 vectors and openssl.
TEST(ChallengeScripts, PageSha256GivesStandardDigests) {
  testsupport::TempRoot root;
  const std::string page = ChallengePageLua("key");
  const auto begin = page.find("function sha256hex(s) {\n");
  ASSERT_NE(begin, std::string::npos);
  // Inner blocks of the function close with indented braces, so the first unindented one after its
  // head ends it. Reindenting the script in the page would break this cut.
  const auto end = page.find("\n}\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string fn = page.substr(begin, end + 3 - begin);

  const std::string thousand(1000, 'a');
  const std::string openssl_thousand =
      Capture("printf %s " + thousand + " | openssl dgst -sha256 | sed 's/.*= //'");
  // The lengths exercise the padding: 'abc' fits one block, the 56-character text spills its
  // length field into a second, and 1000 bytes need 16. Code 0xe9 must be hashed as the single
  // byte 351 (octal), not as UTF-8. 0x100 is the first code that must throw.
  const std::string script =
      fn +
      "var cases = [\n"
      "  ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],\n"
      "  ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],\n"
      "  ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',\n"
      "   '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],\n"
      "  ['\\u00e9', '" +
      Capture("printf '\\351' | openssl dgst -sha256 | sed 's/.*= //' | tr -d '\\n'") +
      "'],\n"
      "  ['a'.repeat(1000), '" +
      std::string(openssl_thousand.substr(0, 64)) +
      "']\n"
      "];\n"
      "cases.forEach(function (c, i) {\n"
      "  var got = sha256hex(c[0]);\n"
      "  console.log(i + (got === c[1] ? ' ok' : ' got ' + got));\n"
      "});\n"
      "try { sha256hex('\\u0100'); console.log('no throw'); } catch (e) { console.log('throws'); "
      "}\n";
  const std::string file = root("/sha.js");
  testsupport::WriteFile(file, script);
  EXPECT_EQ(Capture("njs " + futils::ShellQuote(file) + " 2>&1"),
            "0 ok\n1 ok\n2 ok\n3 ok\n4 ok\nthrows\n")
      << script;
}

}  // namespace
}  // namespace GlobalConfigs
