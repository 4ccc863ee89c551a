/*
 * Takes URL texts apart with curl's URL parser and hands out hosts or whole component sets. The
 * host and component functions each decide first whether the text is a URL, or can be made into
 * one, and then go through ParseUrl, which reports failure in its error field; they turn that into
 * empty results. Decoding and the scheme check work without the parser. No state is kept between
 * calls.
 */
#include "core/futils/urls.h"

#include <curl/curl.h>

#include <memory>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace futils {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ParsedUrl {
  std::string error;  // empty when the text parsed
  std::string scheme;
  std::string host;
  std::string path;
  std::string port;
  std::string query;
};

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// A missing part and a failed read both give "". curl allocates the text, so it is copied and then
// released with curl_free.
std::string GetPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Parses an absolute URL "scheme://authority/path?query#fragment".
ParsedUrl ParseUrl(std::string_view text) {
  ParsedUrl out;
  const std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) {
    out.error = "out of memory";
    return out;
  }
  // curl needs a terminated string, which a string_view does not guarantee.
  const std::string url(text);
  // Paths and schemes stay as written: no dot-segment folding, no scheme list.
  const CURLUcode rc =
      curl_url_set(h.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_NO_HOST) {
    // "http://" alone: a URL without a host, not a malformed one.
    const auto sep = url.find("://");
    out.scheme = sep == std::string::npos ? "" : Lower(url.substr(0, sep));
    return out;
  }
  if (rc != CURLUE_OK) {
    out.error = curl_url_strerror(rc);
    return out;
  }
  out.scheme = GetPart(h.get(), CURLUPART_SCHEME);
  out.host = GetPart(h.get(), CURLUPART_HOST);
  // "[::1]" becomes "::1"; the size check keeps front() and back() off an empty host.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // curl reports "/" for a URL written without a path; the caller sees none.
  const auto sep = url.find("://");
  const auto path_start =
      sep == std::string::npos ? std::string::npos : url.find_first_of("/?#", sep + 3);
  if (path_start != std::string::npos && url[path_start] == '/') {
    out.path = GetPart(h.get(), CURLUPART_PATH, CURLU_URLDECODE);
  }
  out.port = GetPart(h.get(), CURLUPART_PORT);
  out.query = GetPart(h.get(), CURLUPART_QUERY);
  return out;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  auto decoded = QueryUnescape(text);
  if (!decoded) return std::string(text);
  return std::move(*decoded);
}

bool StringIsUrl(std::string_view text) {
  const std::string t = Lower(Trim(text));
  for (const std::string_view prefix : {"http://", "https://", "ftp://", "ftps://"}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

std::string ExtractHostnameFromURL(std::string_view text) {
  if (StringIsUrl(text)) {
    ParsedUrl u = ParseUrl(text);
    return u.error.empty() ? std::move(u.host) : std::string();
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon));
}

std::string ToolCleanUri(std::string_view text) {
  std::string t = Lower(Trim(text));
  if (t.find("://") == std::string::npos) {
    if (t.find('/') == std::string::npos) return t;
    t = "http://" + t;
  }
  ParsedUrl u = ParseUrl(t);
  if (!u.error.empty()) {
    rplog::Error("{} Error parsing URL: {} {}", GetCalleRuntime(), t, u.error);
    return {};
  }
  return std::move(u.host);
}

URLComponents ExtractURLComponents(std::string_view text) {
  std::string t(text);
  if (t.find("http:") != std::string::npos && t.find("://") == std::string::npos) {
    std::string repaired;
    std::size_t pos = 0;
    for (auto hit = t.find("http:/"); hit != std::string::npos; hit = t.find("http:/", pos)) {
      repaired.append(t, pos, hit - pos).append("http://");
      pos = hit + 6;
    }
    repaired.append(t, pos);
    t = std::move(repaired);
  }
  URLComponents out;
  // Without "://" there is no host to speak of.
  if (t.find("://") == std::string::npos) return out;
  ParsedUrl u = ParseUrl(t);
  if (!u.error.empty()) return out;
  out.scheme = std::move(u.scheme);
  out.host = std::move(u.host);
  out.path = std::move(u.path);
  out.query = std::move(u.query);
  out.port = static_cast<int>(StrToInt(u.port));
  // No port in the URL leaves 0 here; a scheme not listed, such as gopher, keeps it.
  if (out.port == 0) {
    if (out.scheme == "https") out.port = 443;
    if (out.scheme == "http") out.port = 80;
    if (out.scheme == "ftp") out.port = 21;
    if (out.scheme == "ftps") out.port = 990;
  }
  return out;
}

}  // namespace futils
