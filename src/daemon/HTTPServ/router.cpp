/*
 * Picks the route for a request's method and path, and settles the reply when none fits. Handle
 * cuts each pattern into segments; Find cuts and decodes the request by the same rules and
 * compares the two. Find wants an exact match first, then a spelling it can redirect to, then
 * other methods on the same path. The caller runs a matched route's handler itself and leaves the
 * other kinds to Answer. A Match points into the router's table, so the router must outlive it.
 */
#include "daemon/HTTPServ/router.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace HTTPServ {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of one segment; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // An escape needs two more characters: "%4" has size 2, so 0 + 2 >= 2 refuses it before the
    // reads below run past the end.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = HexValue(raw[i + 1]);
    const int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A path cut at "/": the raw segments (so that an escaped "/" stays inside
// its segment), their decoded text, and whether it ends with a slash.
struct Split {
  std::vector<std::string_view> raw;
  std::vector<std::string> text;
  bool trailing_slash = false;
};

// Gives nullopt for a path without a leading "/" or with a broken escape. The raw segments are
// views into the argument, whose text must live as long as the Split. Repeated slashes give empty
// segments: "/a//b" becomes "a", "", "b".
std::optional<Split> SplitPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  Split s;
  std::string_view rest = path.substr(1);
  if (!rest.empty() && rest.back() == '/') {
    s.trailing_slash = true;
    rest.remove_suffix(1);
  }
  // Only "/" returns here, with no segments. "//" goes on to give one empty segment, so it does
  // not pass for the root.
  if (rest.empty() && !s.trailing_slash) return s;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view raw = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto text = Unescape(raw);
    if (!text) return std::nullopt;
    s.raw.push_back(raw);
    s.text.push_back(std::move(*text));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return s;
}

// The trailing slash is passed apart from the Split so that Find can ask about the toggled path
// too. Static text meets the decoded segment: "/st%61tus" matches "/status".
bool Matches(const Route& route, const Split& s, bool trailing_slash, bool fold) {
  if (route.segments.size() != s.text.size() || route.trailing_slash != trailing_slash) {
    return false;
  }
  for (std::size_t i = 0; i < s.text.size(); ++i) {
    const Route::Segment& seg = route.segments[i];
    if (seg.param) {
      // Without this, "/site//", cut into "site" and "" with a trailing slash, would fit
      // "/site/{serviceid}" once Find toggles the slash.
      if (s.text[i].empty()) return false;
    } else if (fold ? !EqualFold(seg.text, s.text[i]) : seg.text != s.text[i]) {
      return false;
    }
  }
  return true;
}

// True when a should win over b: the first place where they differ has a
// static segment in a.
bool MoreStatic(const Route& a, const Route& b) {
  // Best compares only routes that matched the same Split, so b has as many segments as a.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

// Null when nothing matches. In an exact search the order of registration does not matter, since
// Handle refuses two routes of one shape. With fold, "/A" and "/a" can both match, and the first
// registered stays.
const Route* Best(const std::deque<Route>& routes, std::string_view method, const Split& s,
                  bool trailing_slash, bool fold) {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    if (r.method != method || !Matches(r, s, trailing_slash, fold)) continue;
    if (best == nullptr || MoreStatic(r, *best)) best = &r;
  }
  return best;
}

// The result must not be cut again: "/site/a%2Fb" joins to "/site/a/b", where the escaped slash
// looks like any other. Redirects therefore use the raw segments.
std::string JoinPath(const Split& s) {
  std::string out;
  for (const std::string& t : s.text) out += "/" + t;
  if (out.empty() || s.trailing_slash) out += "/";
  return out;
}

// The route's own spelling of the path, with the request's raw parameter
// segments.
std::string RoutePath(const Route& r, const Split& s) {
  std::string out;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    out += "/";
    out += r.segments[i].param ? std::string(s.raw[i]) : r.segments[i].text;
  }
  if (out.empty() || r.trailing_slash) out += "/";
  return out;
}

// The request's raw path with its trailing slash added or taken away.
std::string TogglePath(const Split& s) {
  std::string out;
  for (std::string_view raw : s.raw) {
    out += "/";
    out += raw;
  }
  if (!s.trailing_slash) out += "/";
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Context::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a missing header from one sent empty; Header returns "" for both.
bool Context::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

void Context::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : reply_headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  reply_headers.emplace_back(std::string(name), std::move(value));
}

std::string Context::ReplyHeader(std::string_view name) const {
  for (const auto& [k, v] : reply_headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Works as a stack: "/a/../../b" pushes a, pops it, finds nothing more to pop and pushes b, giving
// "/b". Escapes are left alone, so "%2F" is still inside its segment when Find splits the result.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += "/";
    out += p;
  }
  if (out.empty()) return "/";
  // "/a/.." and "/a/." name a directory too.
  const bool dir_end = trailing || path.ends_with("/.") || path.ends_with("/..");
  if (dir_end) out += "/";
  return out;
}

// Cuts the pattern as SplitPath cuts a request, but does not unescape it, so static text must be
// written decoded: a space, not "%20". The route is stored only after the last check, so a refused
// one leaves the table as it was.
futils::Result<> Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                                Cost cost, std::size_t max_body, Shortcut shortcut) {
  if (method.empty() || !handler) return futils::Fail("route needs a method and a handler");
  if (pattern.empty() || pattern[0] != '/') {
    return futils::Fail(fmt::format("route pattern must begin with \"/\": {}", pattern));
  }
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  r.handler = std::move(handler);
  r.cost = cost;
  r.shortcut = std::move(shortcut);
  r.max_body = max_body;
  std::string_view rest = pattern.substr(1);
  if (!rest.empty() && rest.back() == '/') {
    r.trailing_slash = true;
    rest.remove_suffix(1);
  }
  // "/" keeps no segments, as in SplitPath; in the loop it would give an empty segment and be
  // refused.
  if (!rest.empty() || r.trailing_slash) {
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = rest.find('/', start);
      std::string_view seg = rest.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      Route::Segment s;
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.param = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
      } else {
        s.text = std::string(seg);
      }
      // Catches an empty segment, "{}" with its empty name, and a brace left inside, as in "x{y}",
      // which would otherwise be matched literally.
      if (s.text.empty() || s.text.find_first_of("{}") != std::string::npos) {
        return futils::Fail(fmt::format("bad segment in route pattern {}", pattern));
      }
      r.segments.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  for (const Route& other : routes_) {
    if (other.method != r.method || other.segments.size() != r.segments.size() ||
        other.trailing_slash != r.trailing_slash) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < r.segments.size() && same; ++i) {
      const auto& a = r.segments[i];
      const auto& b = other.segments[i];
      // Parameter names do not count: "/site/{a}" and "/site/{b}" take the same requests.
      // "/site/list" may stand beside them, as Best prefers static text.
      same = a.param == b.param && (a.param || a.text == b.text);
    }
    if (same) {
      return futils::Fail(
          fmt::format("route {} {} conflicts with {}", method, pattern, other.pattern));
    }
  }
  routes_.push_back(std::move(r));
  return {};
}

// The first step that fits decides. Redirects need a route for the request's own method: with only
// GET on "/status", a POST to "/status/" gets no redirect and, as the slash differs, no 405
// either, but ends as not found.
Match Router::Find(std::string_view method, std::string_view uri) const {
  Match m;
  const std::size_t q = uri.find('?');
  const std::string_view raw_path = uri.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : uri.substr(q);
  const auto split = SplitPath(raw_path);
  if (!split) {
    m.kind = Match::Kind::kBadRequest;
    return m;
  }
  m.path = JoinPath(*split);

  if (const Route* r = Best(routes_, method, *split, split->trailing_slash, false)) {
    m.kind = Match::Kind::kRoute;
    m.route = r;
    for (std::size_t i = 0; i < r->segments.size(); ++i) {
      if (r->segments[i].param) m.params.emplace_back(r->segments[i].text, split->text[i]);
    }
    return m;
  }

  const auto redirect = [&](std::string location) {
    m.kind = Match::Kind::kRedirect;
    // Clients may turn a POST into a GET when following a 301; a 308 makes them repeat the method
    // and body.
    m.status = method == "GET" ? 301 : 308;
    m.location = location + std::string(query);
    return m;
  };
  if (method != "CONNECT" && raw_path != "/") {
    if (Best(routes_, method, *split, !split->trailing_slash, false) != nullptr) {
      return redirect(TogglePath(*split));
    }
    // The split keeps views into the cleaned text: it must outlive them.
    const std::string cleaned = CleanPath(raw_path);
    if (const auto clean = SplitPath(cleaned)) {
      // The path's own ending goes first, so "/A/" leads to "/a/" rather than "/a" where both
      // exist.
      for (bool trailing : {clean->trailing_slash, !clean->trailing_slash}) {
        if (const Route* r = Best(routes_, method, *clean, trailing, true)) {
          std::string fixed = RoutePath(*r, *clean);
          // A redirect to the very path requested would send the client round in a circle.
          if (fixed != raw_path) return redirect(std::move(fixed));
        }
      }
    }
  }

  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.method == method) continue;
    if (!Matches(r, *split, split->trailing_slash, false)) continue;
    // "/site/list" and "/site/{serviceid}" both fit one path, so a method can turn up twice.
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
      allowed.push_back(r.method);
    }
  }
  if (!allowed.empty()) {
    // Added only once another method fits, so OPTIONS on an unknown path is still not found.
    allowed.push_back("OPTIONS");
    std::sort(allowed.begin(), allowed.end());
    for (const std::string& a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    m.kind = method == "OPTIONS" ? Match::Kind::kOptions : Match::Kind::kMethodNotAllowed;
    return m;
  }
  m.kind = Match::Kind::kNotFound;
  return m;
}

// For a matched route ctx stays untouched, for the handler to fill. Redirects and OPTIONS set a
// status and a header but write no body.
void Router::Answer(const Match& match, Context& ctx) {
  const auto text = [&](int status, std::string body) {
    ctx.status = status;
    ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.reply = std::move(body);
  };
  switch (match.kind) {
    case Match::Kind::kRoute:
      return;
    case Match::Kind::kRedirect:
      ctx.status = match.status;
      ctx.SetHeader("Location", match.location);
      return;
    case Match::Kind::kOptions:
      ctx.status = 200;
      ctx.SetHeader("Allow", match.allow);
      return;
    case Match::Kind::kMethodNotAllowed:
      ctx.SetHeader("Allow", match.allow);
      return text(405, "Method Not Allowed\n");
    case Match::Kind::kBadRequest:
      return text(400, "400 Bad Request\n");
    case Match::Kind::kNotFound:
      return text(404, "404 page not found\n");
  }
}

// Handle stores nothing when it fails, so in a clash the route registered first keeps answering.
void AddRoute(futils::Result<> added) {
  if (!added) rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
}

}  // namespace HTTPServ
