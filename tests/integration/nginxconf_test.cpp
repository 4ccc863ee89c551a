// The tests' reader of nginx configurations: what it takes for a directive,
// in the shapes the injection table relies on.
#include "support/nginxconf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds short configuration texts to ReadNginxConf and checks whether X-Pwned or the Lua word
// Pwned comes out as an entry of its own, or stays hidden in a string, a comment or a longer word.
TEST(NginxConfReader, SeesDirectivesAsNginxDoes) {
  struct Case {
    const char* name;
    const char* text;
    bool injected;
  };
  // After a\" the string is still open, so what follows is text. In a\\" the backslash is itself
  // escaped and the quote closes the string, so the same words become a directive.
  const Case cases[] = {
      {"pasted", "server { server_name a;add_header X-Pwned 1; }", true},
      {"quoted", "server { server_name \"a;add_header X-Pwned 1\"; }", false},
      {"escaped quote", "server { add_header A \"a\\\"; add_header X-Pwned 1; \\\"\"; }", false},
      {"escaped backslash",
       "server { add_header A \"a\\\\\"; add_header X-Pwned 1; add_header B \"\"; }", true},
      {"comment", "server { # a\nadd_header X-Pwned 1;\n}", true},
      {"commented", "server { # a; add_header X-Pwned 1;\n}", false},
      {"brace in a word", "server { server_name a}add_header; }", false},
      {"lua string", "server { content_by_lua_block { ngx.say(\"'; X-Pwned\") } }", false},
      {"lua code", "server { content_by_lua_block { local x = '' add_header = Pwned } }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto entries = testsupport::ReadNginxConf(c.text, error);
    ASSERT_TRUE(entries) << error;
    bool injected = false;
    for (const auto& e : *entries) {
      injected =
          injected || (e.args.size() > 1 && e.args[1] == "X-Pwned") || e.args[0] == "lua:Pwned";
    }
    EXPECT_EQ(injected, c.injected);
  }
}

}  // namespace
