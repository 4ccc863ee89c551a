// Access checks carried as data from the features that make them (the
// address rules, the reputation, fingerprinting, the session cookie, the
// scheme dispatch, the browser-challenge gate) to the site writer, which
// renders the checks of each context once: nginx takes one access_by_lua*
// per context, so several checks of one context run in order in one block.
// Generators only; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nginxsites {

// One access check: the body lines of a Lua block (each line with its own
// indent, as it stands in the block) or, without them, a Lua file.
struct AccessCheck {
  std::string file;
  std::vector<std::string> block;

  bool operator==(const AccessCheck&) const = default;
};

inline AccessCheck LuaFileCheck(std::string path) { return {std::move(path), {}}; }
inline AccessCheck LuaBlockCheck(std::vector<std::string> body) { return {{}, std::move(body)}; }

// The lines of one context's access at `indent`. One check keeps its own
// lines:
//   "\taccess_by_lua_file /g.lua;"
// Several become one block in which each runs as a function, so that a
// check lets the request pass by returning; a file is compiled once per
// worker and kept in package.loaded under its path:
//   "\taccess_by_lua_block {", "\t\tdo", "\t\t\tlocal path = \"/g.lua\"", ...
std::vector<std::string> AccessLines(const std::vector<AccessCheck>& checks,
                                     std::string_view indent);

// AccessLines joined with "\n", no line break after the last one.
std::string RenderAccess(const std::vector<AccessCheck>& checks, std::string_view indent);

// The text of one context, entry after entry (joined with "\n", no line
// break after the last one), with its access checks at their places. Render
// writes one check where it stands and several as one block at the place
// of the first. A text entry is never read for checks.
class ContextText {
 public:
  ContextText() = default;
  // A text without checks.
  ContextText(std::string text) { parts_.emplace_back(std::move(text)); }  // NOLINT
  ContextText(const char* text) : ContextText(std::string(text)) {}        // NOLINT
  // The checks of a section at its place, then its text: left out when
  // empty, since the checks stand for it.
  ContextText(std::vector<AccessCheck> checks, std::string text);

  void Add(std::string entry) { parts_.emplace_back(std::move(entry)); }
  void Add(const char* entry) { parts_.emplace_back(std::string(entry)); }
  void Add(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) parts_.emplace_back(entry);
  }
  void Add(AccessCheck check) { parts_.emplace_back(std::move(check)); }
  // The parts of `other`; one without parts counts as the empty text.
  void Add(const ContextText& other);

  std::vector<AccessCheck> Checks() const;

  // The checks as the rendered text holds them: several are one block
  // whose body runs each in turn.
  std::vector<AccessCheck> RenderedChecks(std::string_view indent) const;

  // `leading` run first, in the block at the place of the first of this
  // text's checks (a text without checks leaves them out).
  std::string Render(std::string_view indent, const std::vector<AccessCheck>& leading = {}) const;

  bool operator==(const ContextText&) const = default;

 private:
  std::vector<std::variant<std::string, AccessCheck>> parts_;
};

}  // namespace nginxsites
