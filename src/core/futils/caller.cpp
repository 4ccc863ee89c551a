#include "core/futils/caller.h"

#include <fmt/format.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <vector>

namespace futils {

namespace {

// Package path of a source file: its directory below "src/<area>/", so
// "/x/src/sites/nginx/NginxStructs/f.cpp" gives "nginx/NginxStructs". The
// entry point directly under src/ is the package "main".
std::string PackagePath(std::string_view file) {
  std::string_view rel;
#ifdef RP_SOURCE_DIR
  constexpr std::string_view kSourceDir = RP_SOURCE_DIR;
  if (file.substr(0, kSourceDir.size()) == kSourceDir) rel = file.substr(kSourceDir.size());
#endif
  if (rel.empty()) {
    const auto src = file.rfind("/src/");
    if (src != std::string_view::npos) rel = file.substr(src + 5);
  }
  if (!rel.empty()) {
    const auto area_end = rel.find('/');
    if (area_end == std::string_view::npos) return "main";
    rel = rel.substr(area_end + 1);
    const auto dir_end = rel.rfind('/');
    if (dir_end == std::string_view::npos) return "main";
    return std::string(rel.substr(0, dir_end));
  }
  // Outside the source tree (tests, benchmarks): the directory's own name.
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return "main";
  const auto dir = file.substr(0, slash);
  const auto prev = dir.rfind('/');
  return std::string(prev == std::string_view::npos ? dir : dir.substr(prev + 1));
}

// Splits "ret ns::Class<T>::fn(args) const::<lambda()>" into the qualified
// name components {"ns", "Class", "fn"}; `lambda` tells whether the position
// lies inside a lambda of that function.
std::vector<std::string_view> QualifiedName(std::string_view function, bool& lambda) {
  lambda = false;
  if (auto with = function.find(" [with "); with != std::string_view::npos) {
    function = function.substr(0, with);
  }
  // The parameter list starts at the first "(" outside template brackets.
  int angle = 0;
  std::size_t open = std::string_view::npos;
  std::size_t name_start = 0;
  for (std::size_t i = 0; i < function.size(); ++i) {
    const char c = function[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (angle != 0) continue;
    if (c == ' ' || c == '*' || c == '&') name_start = i + 1;
    if (c == '(') {
      open = i;
      break;
    }
  }
  std::string_view qualified = function.substr(
      name_start, open == std::string_view::npos ? function.npos : open - name_start);
  if (open != std::string_view::npos && function.find("<lambda", open) != std::string_view::npos) {
    lambda = true;
  }
  std::vector<std::string_view> parts;
  angle = 0;
  std::size_t start = 0;
  auto push = [&](std::string_view part) {
    if (auto t = part.find('<'); t != std::string_view::npos && t > 0) part = part.substr(0, t);
    if (!part.empty() && part != "{anonymous}") parts.push_back(part);
  };
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    const char c = qualified[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (angle == 0 && c == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
      push(qualified.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  push(qualified.substr(start));
  return parts;
}

std::string BuildTagPrefix(std::string_view file, std::string_view function) {
  const std::string package = PackagePath(file);
  const auto slash = package.rfind('/');
  const std::string_view ns = slash == std::string::npos
                                  ? std::string_view(package)
                                  : std::string_view(package).substr(slash + 1);
  bool lambda = false;
  std::vector<std::string_view> parts = QualifiedName(function, lambda);
  // The package path stands for the namespaces: drop them.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ns) {
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  std::string name = package;
  for (std::string_view p : parts) {
    name += '.';
    name += p;
  }
  if (lambda) name += ".func1";
  const auto base = file.rfind('/');
  return fmt::format("{}[{}", base == std::string_view::npos ? file : file.substr(base + 1), name);
}

}  // namespace

std::string CallerTag(std::string_view file, std::string_view function, std::uint_least32_t line) {
  if (file.empty() || function.empty() || line == 0) return "";
  return fmt::format("{}:{}]", BuildTagPrefix(file, function), line);
}

std::string GetCalleRuntime(SourceLocation loc) {
  if (loc.file_name()[0] == '\0' || loc.function_name()[0] == '\0' || loc.line() == 0) return "";
  // The literal texts of a position never move: remember their prefix per
  // thread, keyed by the function text's address.
  struct Cached {
    const char* file;
    std::string prefix;
  };
  // Something destroyed after the cache at a thread's end (another
  // thread_local, a static at exit) may still log: it gets its tag uncached.
  thread_local bool cache_gone = false;
  struct Cache {
    boost::unordered_flat_map<const char*, Cached> map;
    ~Cache() { cache_gone = true; }
  };
  if (cache_gone) {
    return fmt::format("{}:{}]", BuildTagPrefix(loc.file_name(), loc.function_name()), loc.line());
  }
  thread_local Cache tagged;
  auto& cache = tagged.map;
  auto it = cache.find(loc.function_name());
  if (it == cache.end() || it->second.file != loc.file_name()) {
    Cached entry{loc.file_name(), BuildTagPrefix(loc.file_name(), loc.function_name())};
    it = cache.insert_or_assign(loc.function_name(), std::move(entry)).first;
  }
  std::string tag;
  tag.reserve(it->second.prefix.size() + 12);
  tag += it->second.prefix;
  tag += ':';
  fmt::format_to(std::back_inserter(tag), "{}", loc.line());
  tag += ']';
  return tag;
}

std::string GetCalleRuntimeAll() { return GetCalleRuntime(); }

}  // namespace futils
