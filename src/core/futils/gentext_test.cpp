/*
 * Pins down the quoting, checking and comment-cleaning functions in two ways: tables of exact
 * results for chosen inputs, and round trips in which a real program reads the generated text and
 * hands the value back. HostileValues feeds the round trips through bash, sh, LuaJIT and nginx, so
 * one new row there widens all of them. In a round trip the check runs first where the value needs
 * one, and only an accepted value is quoted and compared byte for byte. These tests need the
 * shells, luajit, curl and an nginx with the Lua module on the machine.
 */
#include "core/futils/gentext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/futils/text.h"
#include "support/support.h"

namespace futils {
namespace {

using std::string_literals::operator""s;

// The value is a std::string rather than a C string because some rows hold a NUL byte, which would
// end a C string early. The name labels failures, since the value itself may be unprintable.
struct Hostile {
  const char* name;
  std::string value;
};

// The inputs every generator must survive.
std::vector<Hostile> HostileValues() {
  // Rows with a NUL need the s suffix, which keeps the full length of the literal; without it
  // "a\0b" would shrink to "a" and the row would test nothing.
  return {
      {"semicolon", "a;b"},
      {"open_brace", "a{b"},
      {"close_brace", "}a"},
      {"double_quote", "a\"b"},
      {"single_quote", "it's"},
      {"backslash_first", "\\abc"},
      {"backslash_last", "abc\\"},
      {"backslash_n", "a\\nb"},
      {"cr", "a\rb"},
      {"lf", "a\nb"},
      {"nul", "a\0b"s},
      {"hash", "#a"},
      {"dollar", "$host"},
      {"lone_dollar", "a$"},
      {"blank", "a b"},
      {"tab", "a\tb"},
      {"empty", ""},
      {"utf8", "caf\xc3\xa9"},
      {"long", std::string(5000, 'x') + ";"},
      {"all_bad", "\\\";{}#$'\r\n\t"s + "\0"s + "\\"},
  };
}

TEST(ShellQuote, PlainWhenSafeQuotedOtherwise) {
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  for (const char* plain : {"abc", "/var/www/site-1.conf", "a=b,c:d@e%f+g_h"}) {
    EXPECT_EQ(ShellQuote(plain), plain);
  }
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("$(id)"), "'$(id)'");
  // A quote cannot stand inside single quotes, so the quoted text closes, adds \' and opens again.
  // For a lone quote that leaves an empty pair on both sides: '' then \' then ''.
  EXPECT_EQ(ShellQuote("'"), "''\\'''");
}

TEST(ShellQuote, ShellReadsBackTheExactValue) {
  for (const auto& h : HostileValues()) {
    // A refusal is accepted here only for a value that really holds a NUL, so a check that grew
    // too strict would fail the test instead of quietly skipping rows.
    if (!CheckShellValue(h.value)) {
      EXPECT_NE(h.value.find('\0'), std::string::npos) << h.name;
      continue;
    }
    for (const char* shell : {"bash", "sh"}) {
      // Two shells read this text, hence two layers of quoting: the inner call protects the value
      // from the shell under test, the outer one protects the whole printf command from the shell
      // that starts it. printf '%s' is used because it adds no line feed and leaves backslashes
      // alone.
      const std::string got = testsupport::Capture(
          std::string(shell) + " -c " + ShellQuote("printf '%s' " + ShellQuote(h.value)));
      EXPECT_EQ(got, h.value) << h.name << " in " << shell;
    }
  }
  EXPECT_EQ(CheckShellValue("a\0b"s).error().text(), "value holds a NUL byte");
}

TEST(NginxQuote, TokensStayPlain) {
  // "~^/a$" counts as a plain token although it holds a "$": IsNginxToken looks only at what
  // splits or ends a token, and refusing variables is left to CheckNginxValue.
  for (const char* plain : {"/var/www/html", "example.com", "on", "10m", "~^/a$", "caf\xc3\xa9"}) {
    EXPECT_TRUE(IsNginxToken(plain)) << plain;
    EXPECT_EQ(NginxQuote(plain), plain);
  }
  struct Case {
    std::string value;
    const char* quoted;
  } cases[] = {
      {"a b", "\"a b\""},
      {"a;b", "\"a;b\""},
      {"{", "\"{\""},
      {"}", "\"}\""},
      {"a\"b", "\"a\\\"b\""},
      {"it's", "\"it's\""},
      {"\\a\\", "\"\\\\a\\\\\""},
      {"#x", "\"#x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsNginxToken(c.value)) << c.value;
    EXPECT_EQ(NginxQuote(c.value), c.quoted) << c.value;
  }
}

TEST(NginxRegexWord, PlainQuotedOrRefused) {
  // Exactly one of word and error is set in a row. In the last two rows, "a{" followed by three
  // backslashes is refused because two of them pair up and the third stands alone, and 3999 x plus
  // "{" is 4000 bytes, which the two quotes it needs bring to 4002.
  struct Case {
    std::string expr;
    const char* word;   // nullptr when refused
    const char* error;  // when refused
  } cases[] = {
      {"^/a\\.php$", "^/a\\.php$", nullptr},
      {"^/(.*)$", "^/(.*)$", nullptr},
      {"^/it's", "^/it's", nullptr},
      {"^/a\\\\", "^/a\\\\", nullptr},  // an escaped backslash at the end
      {"^/a{2}$", "\"^/a{2}$\"", nullptr},
      {"^/a}", "\"^/a}\"", nullptr},
      {"^/a;b", "\"^/a;b\"", nullptr},
      {"#a", "\"#a\"", nullptr},
      {"'a'", "\"'a'\"", nullptr},
      {"", nullptr, "value is empty"},
      {"a b", nullptr, "value holds white space or a control character"},
      {"a\tb", nullptr, "value holds white space or a control character"},
      {"a\nb", nullptr, "value holds white space or a control character"},
      {"a\x7f", nullptr, "value holds white space or a control character"},
      {"a\"b", nullptr, "value holds \""},
      {"a\\", nullptr, "value ends in a lone backslash"},
      {"a{\\\\\\", nullptr, "value ends in a lone backslash"},
      {std::string(3999, 'x') + "{", nullptr, "value is longer than 4000 bytes"},
  };
  for (const auto& c : cases) {
    auto r = NginxRegexWord(c.expr);
    if (c.word != nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
      // on a refused one.
      ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().text();
      EXPECT_EQ(*r, c.word) << c.expr;
    } else {
      ASSERT_FALSE(r.has_value()) << c.expr;
      EXPECT_EQ(r.error().text(), c.error) << c.expr.substr(0, 20);
    }
  }
}

TEST(NginxSingleQuote, EscapesItsQuoteAndTheBackslashOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Server: web", "'Server: web'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"say \"x\"; {}#", "'say \"x\"; {}#'"},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(NginxSingleQuote(value), quoted) << value;
}

TEST(NginxQuote, ValidationRefusesWhatQuotingCannotFix) {
  // The length limit applies to the quoted form. 3998 x fit, as two quotes make exactly 4000,
  // while 3999 blanks come to 4001. The row with three single quotes is 3999 bytes in double
  // quotes but 3994 + 6 + 2 = 4002 in single quotes, so it is refused.
  struct Case {
    std::string value;
    bool allow_variables;
    const char* error;  // nullptr when accepted
  } cases[] = {
      {"a\0b"s, true, "value holds a NUL byte"},
      {"a\rb", true, "value holds a line break"},
      {"a\nb", true, "value holds a line break"},
      {"$host", false, "value holds \"$\""},
      {"a$", false, "value holds \"$\""},
      {"$host", true, nullptr},
      {std::string(4001, 'x'), false, "value is longer than 4000 bytes"},
      {std::string(3998, 'x'), false, nullptr},
      {std::string(3999, ' '), false, "value is longer than 4000 bytes"},  // quotes count
      // Either quoting must fit: 3994 bytes and 3 single quotes.
      {std::string(3994, 'x') + "'''", false, "value is longer than 4000 bytes"},
      {"\\\";{}#'", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = CheckNginxValue(c.value, c.allow_variables);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.value.substr(0, 20);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value.substr(0, 20);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(LuaQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(LuaQuote("abc"), "\"abc\"");
  EXPECT_EQ(LuaQuote("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  // The digit after the NUL shows why the escape needs all three digits: \0001 reads as \000 and
  // then "1", whereas a short \0 followed by "1" would be read as the single byte \01.
  EXPECT_EQ(LuaQuote("a\0"s + "1"), "\"a\\0001\"");
  EXPECT_EQ(LuaQuote("\x7f\x01"), "\"\\127\\001\"");
  EXPECT_EQ(LuaQuote("{}$#;'"), "\"{}$#;'\"");
  // The two quotes count here as well: 3990 bytes become a literal of 3992 and pass, 3999 become
  // 4001 and fail.
  EXPECT_TRUE(CheckLuaValue(std::string(3990, 'x')).has_value());
  EXPECT_EQ(CheckLuaValue(std::string(3999, 'x')).error().text(),
            "value is longer than 4000 bytes");
}

TEST(LuaQuote, LuaJitReadsBackEveryByte) {
  testsupport::TempRoot root;
  std::string all;
  // Adds a value with all 256 byte values in order, so an escape missing for any single byte shows
  // up in the comparison.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<Hostile> values = HostileValues();
  values.push_back({"every_byte", all});
  for (const auto& h : values) {
    const std::string script = root("/t.lua");
    testsupport::WriteFile(script, "io.write(" + LuaQuote(h.value) + ")\n");
    EXPECT_EQ(testsupport::Capture("luajit " + ShellQuote(script)), h.value) << h.name;
  }
}

TEST(CommentSafe, NoLineBreaksAndBoundedLength) {
  EXPECT_EQ(CommentSafe("ordinary value; {x} #1 $y \\"), "ordinary value; {x} #1 $y \\");
  EXPECT_EQ(CommentSafe("a\nb\rc\0d"s), "a b c d");
  const std::string long_text = CommentSafe(std::string(5000, 'x'));
  // The bound covers the kept text and not the dots, so the longest result is kCommentMaxText + 3
  // bytes.
  EXPECT_EQ(long_text, std::string(kCommentMaxText, 'x') + "...");
  // A cut never splits a character: 999 x then "é" (2 bytes) keeps the x only.
  EXPECT_EQ(CommentSafe(std::string(999, 'x') + "\xc3\xa9" + "yyy"), std::string(999, 'x') + "...");
}

TEST(CommentSafe, ShellCommentsEndAtTheLine) {
  for (const auto& h : HostileValues()) {
    // If a line break survived CommentSafe, the rest of the value would run as a command, and its
    // output or error could join the "ok". The echo on the next line also proves that the comment
    // does end there.
    const std::string got =
        testsupport::Capture("bash -c " + ShellQuote("# " + CommentSafe(h.value) + "\necho -n ok"));
    EXPECT_EQ(got, "ok") << h.name;
  }
}

// The whole path through nginx: every hostile value that passes validation
// is served back byte for byte, as an nginx value and as a Lua literal, and
// every comment-safe text leaves the configuration loadable.
TEST(GeneratedText, NginxServesBackEveryAcceptedValue) {
  testsupport::TempRoot root;
  const std::string sock = root("/n.sock");
  std::string conf =
      "load_module /usr/lib/nginx/modules/ndk_http_module.so;\n"
      "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;\n"
      "error_log " +
      root("/error.log") +
      ";\n"
      "events {}\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " +
      root("/tmp") +
      ";\n"
      "  server {\n"
      "    listen unix:" +
      sock + ";\n";
  std::vector<Hostile> accepted_nginx;
  std::vector<Hostile> accepted_lua;
  std::vector<Hostile> values = HostileValues();
  // Sits just under the limit with both characters that need escaping: 3992 bytes raw, 3990 + 4 +
  // 2 = 3996 once quoted, for nginx and for Lua alike.
  values.push_back({"near_limit", std::string(3990, 'y') + "\"\\"});
  for (const auto& h : values) {
    // Written before the checks, so refused values also appear as comments and the load test below
    // covers them.
    conf += "    # " + CommentSafe(h.value) + "\n";
    if (CheckNginxValue(h.value)) {
      // The size before push_back is the index the value is about to get, so location /n/3 serves
      // accepted_nginx[3]. The Lua list is numbered separately because the two checks accept
      // different values.
      conf += "    location = /n/" + std::to_string(accepted_nginx.size()) +
              " { default_type text/plain; return 200 " + NginxQuote(h.value) + "; }\n";
      accepted_nginx.push_back(h);
    }
    if (CheckLuaValue(h.value)) {
      conf += "    location = /l/" + std::to_string(accepted_lua.size()) +
              " { content_by_lua_block { ngx.print(" + LuaQuote(h.value) + ") } }\n";
      accepted_lua.push_back(h);
    }
  }
  conf += "  }\n}\n";
  testsupport::WriteFile(root("/nginx.conf"), conf);
  ::mkdir(root("/tmp").c_str(), 0755);
  // Values the checks must let through.
  for (const char* name : {"semicolon", "open_brace", "close_brace", "double_quote",
                           "backslash_first", "backslash_last", "hash", "near_limit"}) {
    // Without this, a check that refused too much would merely shorten the list, and the fetch
    // loop below would still pass.
    bool found = false;
    for (const auto& h : accepted_nginx) found = found || std::string_view(h.name) == name;
    EXPECT_TRUE(found) << name;
  }

  // The pid file is set with -g, as the configuration names none; the test reads it later to find
  // the process it has to stop.
  const std::string nginx = "nginx -p " + ShellQuote(root.path()) + " -c " +
                            ShellQuote(root("/nginx.conf")) + " -g " +
                            ShellQuote("pid " + root("/nginx.pid") + ";");
  const std::string test = testsupport::Capture(nginx + " -t 2>&1");
  ASSERT_NE(test.find("test is successful"), std::string::npos) << test;
  // Nothing turns daemon mode off, so nginx goes to the background and the command returns.
  // Anything it prints is treated as a failed start.
  ASSERT_EQ(testsupport::Capture(nginx + " 2>&1"), "");
  const std::int64_t pid = StrToInt(testsupport::ReadFile(root("/nginx.pid")));
  // This also guards the kill at the end: a pid of 0 or below would signal a whole group of
  // processes instead of one nginx.
  ASSERT_GT(pid, 0);
  auto fetch = [&](const std::string& path) {
    return testsupport::Capture("curl -s --unix-socket " + ShellQuote(sock) + " http://localhost" +
                                path);
  };
  for (std::size_t i = 0; i < accepted_nginx.size(); ++i) {
    EXPECT_EQ(fetch("/n/" + std::to_string(i)), accepted_nginx[i].value) << accepted_nginx[i].name;
  }
  for (std::size_t i = 0; i < accepted_lua.size(); ++i) {
    EXPECT_EQ(fetch("/l/" + std::to_string(i)), accepted_lua[i].value) << accepted_lua[i].name;
  }
  ::kill(static_cast<pid_t>(pid), SIGQUIT);
}

TEST(ModSecText, OperandEscapesQuotesAndRefusesWhatWouldEndItOrExpand) {
  struct Case {
    const char* name;
    std::string value;
    const char* want;  // nullptr: refused
  };
  // "backslash before quote" is refused although a bare quote can be escaped: adding a backslash
  // would give two in a row before the quote. "too long" is one byte over the limit before
  // anything is escaped.
  const Case cases[] = {
      {"plain", "/wp-admin/", "/wp-admin/"},
      {"regex", "^(www\\.)?a\\.com$", "^(www\\.)?a\\.com$"},
      {"quote", "a\"b", "a\\\"b"},
      {"leading quote", "\"a\"", nullptr},
      {"blank and single quote", "it's a b", "it's a b"},
      {"inner backslash", "a\\b", "a\\b"},
      {"backslash before quote", "a\\\"b", nullptr},
      {"trailing backslash", "ab\\", nullptr},
      {"macro", "%{REMOTE_ADDR}", nullptr},
      {"percent", "100%", nullptr},
      {"line feed", "a\nb", nullptr},
      {"tab", "a\tb", nullptr},
      {"nul", "a\0b"s, nullptr},
      {"empty", "", nullptr},
      {"too long", std::string(kNginxMaxToken + 1, 'a'), nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ModSecOperand(c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ModSecText, ActionValuesAndListsRefuseWhatEndsOrSplitsAnAction) {
  EXPECT_TRUE(CheckModSecActionValue("GET POST"));
  EXPECT_TRUE(CheckModSecActionValue("942100"));
  for (const char* bad : {"", "GET,POST", "a'b", "a\"b", "a\\b", "50%", "a\nb"}) {
    EXPECT_FALSE(CheckModSecActionValue(bad)) << bad;
  }
  // Commas and single quotes are part of a list's own syntax, so they pass here while
  // CheckModSecActionValue refuses both.
  for (const char* good : {"auditlog,pass", "auditlog,deny,status:405", "pass,msg:'AlertPass'"}) {
    EXPECT_TRUE(CheckModSecActionList(good)) << good;
  }
  for (const char* bad : {"", ",pass", "pass,", "auditlog,,pass", "pass\",ctl:ruleEngine=Off",
                          "pass\\", "pass\r\nSecRuleEngine Off", "msg:'%{x}'"}) {
    EXPECT_FALSE(CheckModSecActionList(bad)) << bad;
  }
}

TEST(ModSecText, MessageKeepsTextAndDropsWhatEndsOrExpandsIt) {
  EXPECT_EQ(ModSecMsg("Block bots"), "Block bots");
  EXPECT_EQ(ModSecMsg("it's"), "it\\'s");
  // The double quote is dropped first, which puts the single quote at the start of the kept text,
  // so it is left out too; the closing one is no longer at the start and becomes \'.
  EXPECT_EQ(ModSecMsg("\"'quoted'"), "quoted\\'");
  EXPECT_EQ(ModSecMsg("a \"b\" \\c 5% %{x}\r\n"), "a b c 5 {x}");
  EXPECT_EQ(ModSecMsg("caf\xc3\xa9, 1"), "caf\xc3\xa9, 1");
}

}  // namespace
}  // namespace futils

namespace futils {
namespace {

TEST(CheckServerName, RefusesWhatNginxRefusesInANameOnly) {
  // "a b" passes because blanks are a matter for NginxQuote, not for this check. The last rows
  // concern regular expressions: a repeat sign after ^, $ or \b is refused, but inside brackets
  // the same signs are ordinary characters, as in "[^*]x" and in "[]^+]", where the first ]
  // belongs to the set.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"www.example.com", true},
      {"*.example.com", true},
      {"example.*", true},
      {".example.com", true},
      {"_", true},
      {"", true},
      {"a b", true},
      {"~^(www\\.)?x\\.com$", true},
      {"*", false},
      {"*.", false},
      {".", false},
      {"a*b", false},
      {"*.a.*", false},
      {"a..b", false},
      {".*", false},
      {"~", false},
      {"~a**", false},
      {"~(?<host>.+)", false},
      {"~(?P<x>a)", false},
      {"$host", false},
      {"a\nb", false},
      {"~a^+", false},
      {"~$?", false},
      {"~\\b*a", false},
      {"~[^*]x", true},
      {"~[]^+]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckServerName(c.name)), c.ok) << c.name;
}

}  // namespace
}  // namespace futils
