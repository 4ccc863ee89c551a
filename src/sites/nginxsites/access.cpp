/*
 * Turns the access checks of a context into nginx text that gives them a single access_by_lua
 * directive. AccessLines renders a list of checks, and ContextText keeps checks and plain text in
 * one ordered list, parts_, so that Render can put the checks back where they stood among the
 * text.
 */
#include "sites/nginxsites/access.h"

#include <fmt/format.h>

#include "core/futils/gentext.h"

namespace nginxsites {

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

std::vector<std::string> AccessLines(const std::vector<AccessCheck>& checks,
                                     std::string_view indent) {
  const std::string opener = fmt::format("{}access_by_lua_block {{", indent);
  const std::string closer = fmt::format("{}}}", indent);
  std::vector<std::string> out;
  if (checks.empty()) return out;
  if (checks.size() == 1) {
    if (checks[0].block.empty()) {
      out.push_back(fmt::format("{}access_by_lua_file {};", indent, checks[0].file));
      return out;
    }
    out.push_back(opener);
    out.insert(out.end(), checks[0].block.begin(), checks[0].block.end());
    out.push_back(closer);
    return out;
  }
  const std::string in = fmt::format("{}\t", indent);
  out.push_back(opener);
  for (const auto& check : checks) {
    out.push_back(in + "do");
    if (check.block.empty()) {
      out.push_back(fmt::format("{}\tlocal path = {}", in, futils::LuaQuote(check.file)));
      out.push_back(in + "\tlocal check = package.loaded[path]");
      out.push_back(in + "\tif not check then");
      // assert raises the load error, so a file that cannot be loaded ends the request with an
      // error instead of letting it through.
      out.push_back(in + "\t\tcheck = assert(loadfile(path))");
      out.push_back(in + "\t\tpackage.loaded[path] = check");
      out.push_back(in + "\tend");
      out.push_back(in + "\tcheck()");
    } else {
      // The body becomes a function because a bare return in it would leave the whole block and
      // skip the checks after it. Its lines keep the indent they came with.
      out.push_back(in + "\tlocal function check()");
      out.insert(out.end(), check.block.begin(), check.block.end());
      out.push_back(in + "\tend");
      out.push_back(in + "\tcheck()");
    }
    out.push_back(in + "end");
  }
  out.push_back(closer);
  return out;
}

std::string RenderAccess(const std::vector<AccessCheck>& checks, std::string_view indent) {
  return Joined(AccessLines(checks, indent));
}

ContextText::ContextText(std::vector<AccessCheck> checks, std::string text) {
  for (auto& check : checks) parts_.emplace_back(std::move(check));
  // Without checks an empty text is still stored, so the object holds at least one part.
  if (parts_.empty() || !text.empty()) parts_.emplace_back(std::move(text));
}

void ContextText::Add(const ContextText& other) {
  if (other.parts_.empty()) {
    // The empty entry still takes a line when the entries are joined.
    parts_.emplace_back(std::string());
    return;
  }
  parts_.insert(parts_.end(), other.parts_.begin(), other.parts_.end());
}

std::vector<AccessCheck> ContextText::Checks() const {
  std::vector<AccessCheck> checks;
  for (const auto& part : parts_) {
    if (const auto* check = std::get_if<AccessCheck>(&part)) checks.push_back(*check);
  }
  return checks;
}

std::vector<AccessCheck> ContextText::RenderedChecks(std::string_view indent) const {
  auto checks = Checks();
  if (checks.size() < 2) return checks;
  auto lines = AccessLines(checks, indent);
  // With two or more checks the first and last lines are the opener and closer of the block; a
  // block check holds just the body between them.
  return {LuaBlockCheck({lines.begin() + 1, lines.end() - 1})};
}

std::string ContextText::Render(std::string_view indent,
                                const std::vector<AccessCheck>& leading) const {
  std::vector<AccessCheck> all = leading;
  const auto own = Checks();
  all.insert(all.end(), own.begin(), own.end());
  // One leading and one own check make two, so both go into a block at the place of the own one.
  // Without an own check the leading ones are dropped, and a lone own check keeps its own form.
  const bool merged = !own.empty() && all.size() > 1;
  bool placed = false;
  std::vector<std::string> entries;
  for (const auto& part : parts_) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      entries.push_back(*text);
    } else if (!merged) {
      entries.push_back(RenderAccess({std::get<AccessCheck>(part)}, indent));
    } else if (!placed) {
      // The first check's place takes the whole block; later check parts add no entry.
      entries.push_back(RenderAccess(all, indent));
      placed = true;
    }
  }
  return Joined(entries);
}

}  // namespace nginxsites
