// nginx's reading of a configuration file, for tests that check what nginx
// makes of generated text: the directives and blocks as ngx_conf_read_token
// reads them (words, quotes, backslashes, "#" comments, the "${" of
// variables), and the body of a *_by_lua_block as the Lua module reads it
// (strings, long brackets, comments, nested braces).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ConfEntry {
  // The enclosing blocks and the directive ("server>location>add_header"),
  // or for a name used in Lua code the block and the name
  // ("server>content_by_lua_block>lua:ngx").
  std::string where;
  std::vector<std::string> args;  // args[0] is the directive; "lua:<name>" for a Lua name
};

// The directives of a whole file, in order; nullopt and `error` when nginx
// would refuse its syntax.
std::optional<std::vector<ConfEntry>> ReadNginxConf(std::string_view text, std::string& error);

}  // namespace testsupport
