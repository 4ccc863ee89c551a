// URL helpers: decoding, host extraction and the parts of a URL, for the site
// model, the log writer, the watchdog and the network facts. Stateless; safe
// from any thread. The host is always given without its port and without the
// square brackets of an IPv6 address.
#pragma once

#include <string>
#include <string_view>

namespace futils {

// Query-component decoding ("+" becomes a blank); a malformed escape gives
// the text back unchanged. UrlDecode("a%2Fb+c") == "a/b c", UrlDecode("%zz") == "%zz".
std::string UrlDecode(std::string_view text);

// The trimmed, lower-cased text begins with http://, https://, ftp:// or ftps://.
bool StringIsUrl(std::string_view text);

// Host of a URL, or the part of an address before its first ":":
// ExtractHostnameFromURL("https://Web.example:8443/x") == "Web.example",
// ExtractHostnameFromURL("10.0.0.1:80") == "10.0.0.1". Empty when a URL does
// not parse.
std::string ExtractHostnameFromURL(std::string_view text);

// Lower-cased host for comparisons: ToolCleanUri("WWW.Example.com/path") ==
// "www.example.com"; a text without "/" and "://" comes back lower-cased and
// trimmed. Logs and gives "" when the text does not parse as a URL.
std::string ToolCleanUri(std::string_view text);

struct URLComponents {
  std::string scheme;  // lower case
  std::string host;
  std::string path;   // percent-decoded
  int port = 0;       // the scheme's default port when the URL names none
  std::string query;  // raw, without "?"
};

// ExtractURLComponents("http:/example.com/a?b=1") repairs the single slash and
// gives {"http", "example.com", "/a", 80, "b=1"}. All empty and port 0 when the
// text does not parse.
URLComponents ExtractURLComponents(std::string_view text);

}  // namespace futils
