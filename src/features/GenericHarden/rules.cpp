// The fixed rules of the hardening block, in the order nginx meets them.
// Each entry is one line of generated text.
#include "features/GenericHarden/rules.h"

namespace GenericHarden {

// clang-format off
const std::vector<std::string_view>& Locations() {
  // The patterns pass through three readers: C++, nginx and the regular expression engine. In the
  // last entry eight backslashes become four in the text, two after nginx unquotes them and one
  // literal backslash for the engine, so it matches a path starting with slash and backslash. The
  // quotes around a pattern are needed because nginx would otherwise take a brace, as in {2000},
  // or a semicolon as its own syntax. That first pattern is unanchored: a run of 1999 letters and
  // digits passes it, while 2000 or more match.
  static const std::vector<std::string_view> lines = {
      "\tlocation ~* \"([a-z0-9]{2000})\" { return 444; }",
      "\tlocation ~* \"(javascript:)(.*)(;)\" { return 444; }",
      "\tlocation ~* \"base64_encode.*\\(\" { return 444; }",
      "\tlocation ~* \"(GLOBALS|REQUEST)(=|\\[|%)\" { return 444; }",
      "\tlocation ~* \"(<|%3C).*script.*(>|%3E)\" { return 444; }",
      "\tlocation ~* \"(boot\\.ini|etc/passwd|self/environ|/\\.env$|/resolve$)\" { return 444; }",
      "\tlocation ~* \"(thumbs?(_editor|open)?|tim(thumb)?)\\.php\" { return 444; }",
      "\tlocation ~* \"('|\\\")(.*)(drop|insert|md5|select|union)\" { return 444; }",
      "\tlocation ~* \"(='|=%27|/'/?).\" { return 444; }",
      "\tlocation ~* \"/(=|\\$&|_mm|(wp-)?config\\.|cgi-|etc/passwd|muieblack)\" { return 444; }",
      "\tlocation ~* \"\\.(aspx?|bash|bak?|cfg|cgi|dll|exe|git|hg|ini|jsp|log|mdb|out|sql|svn|swp|rdf)$\" { return 444; }",
      "\tlocation ~* \"/(^$|mobiquo|phpinfo|shell|sqlpatch|thumb|thumb_editor|thumbopen|timthumb|webshell)\\.php\" { return 444; }",
      "\tlocation ~* \"(169\\.254\\.169\\.254|/latest/meta-data)\" { return 444; }",
      "\tlocation ~* \"(127\\.0\\.0\\.1|0\\.0\\.0\\.0|\\[::1\\]|\\[::ffff:)\" { return 444; }",
      "\tlocation ~* \"(2130706433|0177\\.0\\.0\\.1|0x7f000001|0x7f\\.0x0\\.0x0\\.0x1)\" { return 444; }",
      "\tlocation ~* \"(gopher://|dict://|file://|ldap://|ftp://127)\" { return 444; }",
      "\tlocation ~* \"(metadata\\.google\\.internal)\" { return 444; }",
      "\tlocation ~* \"(onerror|onload|onfocus|onmouseover|onclick|ontoggle|onstart)\\s*=\" { return 444; }",
      "\tlocation ~* \"(<|%3C)(svg|math|iframe|object|embed|marquee|details)(\\s|/|>|%3E|%20)\" { return 444; }",
      "\tlocation ~* \"(%0d%0a|%0D%0A|%250d%250a|%250D%250A)\" { return 444; }",
      "\tlocation ~* \"(%c0%ae|%c0%af|%e0%80%ae|%252e%252e|%252f)\" { return 444; }",
      "\tlocation ~* \"(/\\.git(/|$)|/\\.gitignore$|\\.htpasswd$|\\.htaccess$|/\\.ssh/)\" { return 444; }",
      "\tlocation ~* \"(id_rsa|id_rsa\\.pub|docker-compose\\.yml|Dockerfile)\" { return 444; }",
      "\tlocation ~* \"(composer\\.json|composer\\.lock|package\\.json|package-lock\\.json|yarn\\.lock)$\" { return 444; }",
      "\tlocation ~* \"(requirements\\.txt|Gemfile|database\\.bak|appsettings\\.json|database\\.yml)$\" { return 444; }",
      "\tlocation ~* \"(wp-config\\.php|config\\.php|web\\.config)$\" { return 444; }",
      "\tlocation ~* \"^//[^/]\" { return 444; }",
      "\tlocation ~* \"^/\\\\\\\\\" { return 444; }",
  };
  // The reference stays valid until the program ends: the vector is a function-local static, built
  // once on the first call even when several threads arrive together, and its views point at
  // string literals. Among regular expression locations nginx takes the first that matches. Since
  // each entry here returns 444, their order among themselves does not change the answer, but
  // their place before or after other such locations of the server does.
  return lines;
}

// A family's flag name is held twice: in its first field, from which Build writes the reset and
// the final test, and inside the rules, which set it. Both must agree. A rule that set the flag of
// a later family would have no effect, as that family's reset clears it; one that set an earlier
// family's flag would come after its test. The names must also differ between families and fit the
// block_ form in lower case that the test expects.
const std::vector<RuleFamily>& Families() {
  // $query_string and $request_uri hold the request as sent, still encoded, which is why patterns
  // list a character beside its encoded forms: ' with %27 and, encoded twice, %2527. The URI
  // /?q=1%27%20or%201 sets block_sqli_uri through %27, %20, or, %20. Rules with ~ respect case and
  // those with ~* ignore it. Counts set limits: 0x[0-9a-fA-F]{8,} matches 0x7f000001 but not 0xff.
  // A few rules read headers instead: a Transfer-Encoding of chunked alone passes block_smuggling,
  // while "gzip, chunked" sets its flag.
  static const std::vector<RuleFamily> families = {
      {"block_sql_injections",
       {
           "\tif ($query_string ~ \"union.*select.*\\(\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~ \"union.*all.*select\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~ \"concat.*\\(\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"sleep\\(\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"benchmark\\(\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"waitfor\\s+delay\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"information_schema\\.\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"load_file\\(\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~ \"0x[0-9a-fA-F]{8,}\") { set $block_sql_injections 1; }",
           "\tif ($query_string ~* \"(char|chr)\\([0-9]+\\)\") { set $block_sql_injections 1; }",
       }},
      {"block_file_injections",
       {
           "\tif ($query_string ~ \"[a-zA-Z0-9_]=http://\") { set $block_file_injections 1; }",
           "\tif ($query_string ~ \"[a-zA-Z0-9_]=(\\.\\.//?)+(.*)\") { set $block_file_injections 1; }",
           "\tif ($query_string ~ \"[a-zA-Z0-9_]=/([a-z0-9_.]//?)+\") { set $block_file_injections 1; }",
           "\tif ($query_string ~* \"php://(filter|input|data|expect)\") { set $block_file_injections 1; }",
           "\tif ($query_string ~* \"(data|phar|expect)://\") { set $block_file_injections 1; }",
           "\tif ($query_string ~ \"(%c0%ae|%c0%af|%e0%80%ae|%252e%252e|%252f)\") { set $block_file_injections 1; }",
           "\tif ($query_string ~ \"%00\") { set $block_file_injections 1; }",
       }},
      {"block_common_exploits",
       {
           "\tif ($query_string ~ \"(<|%3C).*script.*(>|%3E)\") { set $block_common_exploits 1; }",
           "\tif ($query_string ~ \"GLOBALS(=|\\[|%[0-9A-Z]{0,2})\") { set $block_common_exploits 1; }",
           "\tif ($query_string ~ \"_REQUEST(=|\\[|%[0-9A-Z]{0,2})\") { set $block_common_exploits 1; }",
           "\tif ($query_string ~ \"proc/self/environ\") { set $block_common_exploits 1; }",
           "\tif ($query_string ~ \"mosConfig_[a-zA-Z_]{1,21}(=|%3D)\") { set $block_common_exploits 1; }",
           "\tif ($query_string ~ \"base64_(en|de)code\") { set $block_common_exploits 1; }",
       }},
      {"block_cmd_injections",
       {
           "\tif ($query_string ~ \"(;|%3B)\\s*(cat|ls|id|whoami|ping|nc|wget|curl)\\b\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"(\\||%7C)\\s*(cat|ls|id|whoami|nc|wget|curl)\\b\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"(&&|%26%26)\\s*(cat|ls|id|whoami)\\b\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"\\$\\((cat|ls|id|whoami|ping|wget|curl)\\b\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"`[^`]*(cat|ls|id|whoami|wget|curl)[^`]*`\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"/etc/passwd\") { set $block_cmd_injections 1; }",
           "\tif ($query_string ~ \"(%3Bcat|%7Cid|%7Cls)\") { set $block_cmd_injections 1; }",
       }},
      {"block_ssrf",
       {
           "\tif ($query_string ~* \"(127\\.0\\.0\\.1|169\\.254\\.169\\.254|0\\.0\\.0\\.0|\\[::1\\]|localhost)\") { set $block_ssrf 1; }",
           "\tif ($query_string ~* \"(2130706433|0177\\.0\\.0\\.1|0x7f000001|0x7f\\.0x0)\") { set $block_ssrf 1; }",
           "\tif ($query_string ~* \"(gopher|dict|file|ldap)://\") { set $block_ssrf 1; }",
           "\tif ($query_string ~* \"(metadata\\.google\\.internal|/latest/meta-data)\") { set $block_ssrf 1; }",
           "\tif ($query_string ~ \"(\\[::ffff:127|%5B::ffff:127)\") { set $block_ssrf 1; }",
       }},
      {"block_nosql",
       {
           "\tif ($query_string ~ \"([\\$]|%24)(ne|gt|lt|gte|lte|eq|exists)\\b\") { set $block_nosql 1; }",
           "\tif ($query_string ~ \"([\\$]|%24)(where|regex|or|and|not|nor|in|nin)\\b\") { set $block_nosql 1; }",
           "\tif ($query_string ~ \"([\\$]|%24)(expr|elemMatch|size|type)\\b\") { set $block_nosql 1; }",
       }},
      {"block_ssti",
       {
           "\tif ($query_string ~ \"(\\{\\{|%7B%7B).*(\\}\\}|%7D%7D)\") { set $block_ssti 1; }",
           "\tif ($query_string ~ \"(<%=|%3C%25=).*(%>|%25%3E)\") { set $block_ssti 1; }",
           "\tif ($query_string ~ \"(__class__|__mro__|__subclasses__|__globals__|__builtins__)\") { set $block_ssti 1; }",
           "\tif ($query_string ~ \"(\\{\\{|%7B%7B)(config|self|request|cycler|joiner|url_for)(\\}\\}|%7D%7D|\\.|\\[)\") { set $block_ssti 1; }",
       }},
      {"block_xxe",
       {
           "\tif ($query_string ~* \"<!ENTITY\") { set $block_xxe 1; }",
           "\tif ($query_string ~* \"<!DOCTYPE[^>]*SYSTEM\") { set $block_xxe 1; }",
           "\tif ($query_string ~ \"(%3C!ENTITY|%3C!DOCTYPE)\") { set $block_xxe 1; }",
           "\tif ($query_string ~ \"%3C%3Fxml.*%3C%21\") { set $block_xxe 1; }",
       }},
      {"block_ldap",
       {
           "\tif ($query_string ~ \"\\)\\s*\\(\\s*\\|\") { set $block_ldap 1; }",
           "\tif ($query_string ~ \"\\)\\s*\\)\\s*\\(\") { set $block_ldap 1; }",
           "\tif ($query_string ~ \"(objectClass|uid|cn)=\\*\") { set $block_ldap 1; }",
       }},
      {"block_log4shell",
       {
           "\tif ($query_string ~* \"(\\$|%24)(\\{|%7B)(jndi|lower|upper|env|sys|java|date)(:|-|%3A)\") { set $block_log4shell 1; }",
           "\tif ($http_user_agent ~* \"(\\$|%24)(\\{|%7B)(jndi|lower|upper|env)(:|-|%3A)\") { set $block_log4shell 1; }",
           "\tif ($http_referer ~* \"(\\$|%24)(\\{|%7B)(jndi|lower|upper|env)(:|-|%3A)\") { set $block_log4shell 1; }",
       }},
      {"block_crlf",
       {
           "\tif ($query_string ~ \"(%0d%0a|%0D%0A)\") { set $block_crlf 1; }",
           "\tif ($query_string ~ \"(%250d%250a|%250D%250A)\") { set $block_crlf 1; }",
       }},
      {"block_smuggling",
       {
           "\tif ($http_transfer_encoding ~* \"chunked.*,\") { set $block_smuggling 1; }",
           "\tif ($http_transfer_encoding ~* \",.*chunked\") { set $block_smuggling 1; }",
       }},
      {"block_sqli_uri",
       {
           "\tif ($request_uri ~* \"('|%27|%2527)(\\s|%20|%09|%0a|%0b|%0c|%a0)*(or|and)(\\s|%20|%09|%0a|%0b|%0c|%a0)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(;|%3[Bb]|^|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)(drop|alter|truncate)(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)+(table|database|column|index)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(;|%3[Bb]|'|%27|%2527|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509|\\)|%29)union(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509|/\\*.*\\*/|%2[Ff]%2[Aa].*%2[Aa]%2[Ff]){0,40}select\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(;|%3[Bb]|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)select(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509).{1,80}from\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(;|%3[Bb]|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)insert(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)+into\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"exists(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)*(\\(|%28|%2528)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(\\)|%29|%2529)(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)+(or|and)(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"('|%27|%2527)(\\s|%20)*(-{2}|%2d%2d)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"('|%27|%2527)(\\s|%20)*(#|%23)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"('|%27|%2527)(\\s|%20|%2520)*(/|%2[Ff])(\\*|%2[Aa])\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(sleep|benchmark)(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)*(\\(|%28|%2528)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"waitfor(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)+delay\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(\\*|%2[Aa])(/|%2[Ff])(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)*(or|and|union|select|from|where|having|order|group|insert|update|delete)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(or|and|union|select|from|where|having|order|group|insert|update|delete)(\\s|%20|%09|%0[aAbBcCdD]|%a0|%2520|%2509)*(/|%2[Ff])(\\*|%2[Aa])\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(/|%2[Ff])(\\*|%2[Aa])!\\d+\\w\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"(%09|%0[aAbBcCdD]|%a0|%2509|%250[aAbBcCdD]|%25a0)(or|and|union|select|from|where)\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~ \"%25(27|2527|20|2520|3[CcEe]|253[CcEe]|28|2528|29|2529|3[Dd]|22|2[Ff]|2[Aa]|23|26|3[Bb]|2[Dd])\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~ \"0x[0-9a-fA-F]{8,}\") { set $block_sqli_uri 1; }",
           "\tif ($request_uri ~* \"u00[0-9a-f]{2}.*u00[0-9a-f]{2}\") { set $block_sqli_uri 1; }",
       }},
      {"block_xss_uri",
       {
           "\tif ($request_uri ~* \"(<|%3[Cc]|%253[Cc])(\\s|%20|%09)*(/?|%2[Ff]?)(\\s|%20|%09)*script\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"(onerror|onload|onfocus|onblur|onmouseover|onmouseout|onmousedown|onmouseup|onclick|ondblclick|onkeydown|onkeypress|onkeyup|onchange|onsubmit|onreset|onselect|ontoggle|onstart|oninput|ondrag|ondrop|onpaste|oncut|oncopy|onbeforeunload|onanimationstart|onanimationend|ontransitionend|onscroll|onwheel|onpointerdown|onpointerup)(\\s|%20|%09|%0[aAdD])*(=|%3[Dd]|%253[Dd])\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"(<|%3[Cc]|%253[Cc])\\s*(svg|math|iframe|object|embed|marquee|details|body|input|form|base|img|video|audio|source|link|meta|style|textarea|applet|isindex)(\\s|/|%2[Ff]|>|%3[Ee]|%20|%09|%0[aAcCdD]|%253[Ee])\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"javascript(\\s|%20|%09|%0[aAdD])*(:|-|%3[Aa]|%253[Aa])\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~ \"(&|%26)(#|%23)0*60\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~ \"(&|%26)(#|%23)[xX]0*3[cC]\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"(fromcharcode|string\\.fromcharcode)\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"(alert|confirm|prompt)(\\s|%20|%09|%0[aAdD])*(\\(|%28|%2528)\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~ \"(%253[Cc]|%253[Ee]|%25253[Cc]|%25253[Ee])\") { set $block_xss_uri 1; }",
           "\tif ($request_uri ~* \"u00[0-9a-f]{2}.*u00[0-9a-f]{2}\") { set $block_xss_uri 1; }",
       }},
  };
  // Shared and long-lived like the list of locations; Build copies each view into its own strings.
  // GenericHarden_test.cpp counts what is returned here: one more rule raises its 85 rules and 159
  // lines by one each, and a new family raises its 14 families by one and the lines by three plus
  // the number of its rules. A family of 4 rules, for instance, takes the text from 159 to 166
  // lines. Moving a family keeps these totals, but block_xss_uri is expected to stay last.
  return families;
}
// clang-format on

}  // namespace GenericHarden
