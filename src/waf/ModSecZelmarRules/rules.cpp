// ZELMAR-RULES.conf: one chained rule per administrator rule, limited to its
// site's host names, then one exclusion rule per white-list row.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/ipclass/addresses.h"
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"

namespace ModSecZelmarRules {
namespace {

// The address lists written by BuildCondition go under this directory too, since the rule text
// refers to them by their path here.
constexpr std::string_view kLiveDir = "/etc/nginx/zelmar-modsecurity";
constexpr std::string_view kStagingDir = "/etc/nginx-temp/builder/zelmar-modsecurity";

const re2::RE2& HostItem() {
  static const re2::RE2 re("^(.+?)>(.+)");
  return re;
}
// Accepted field text goes unquoted into the target of a SecRule line. The class admits no double
// quote, backslash or line break, so a field cannot end the target early or start another
// directive. Widening it would lose that guarantee.
const re2::RE2& FieldsPattern() {
  static const re2::RE2 re("^[A-Za-z0-9_.:|, -]+$");
  return re;
}
// A condition's operator is one that matches request data. The others read
// or run a file (inspectFile runs it for every visitor, pmFromFile,
// validateDTD and validateSchema read it; the rule writes no list for them),
// ask the network (rbl, geoLookup) or match whatever the request holds.
// "Countries" and "isNULL" are the console's words, ipMatchFromFile reads
// the list the rule writes itself.
bool IsRequestDataOperator(std::string_view op) {
  static constexpr std::string_view kAllowed[] = {"rx",
                                                  "pm",
                                                  "streq",
                                                  "contains",
                                                  "beginsWith",
                                                  "endsWith",
                                                  "within",
                                                  "ipMatch",
                                                  "eq",
                                                  "ge",
                                                  "gt",
                                                  "le",
                                                  "lt",
                                                  "detectSQLi",
                                                  "detectXSS",
                                                  "validateByteRange",
                                                  "validateUrlEncoding",
                                                  "validateUtf8Encoding",
                                                  "Countries",
                                                  "isNULL",
                                                  "ipMatchFromFile"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), op) != std::end(kAllowed);
}
// Captures the sign and the digits of a comparison separately; no space may stand between them. In
// ">=10" the groups are ">=" and "10".
const re2::RE2& Comparison() {
  static const re2::RE2 re("([<>]=?|=)(\\d+)");
  return re;
}

// A failed replace is logged and not reported back, so callers carry on as after a successful one.
void Write(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  }
}

// Keeps empty parts: an empty text gives one empty string, and two separators in a row give an
// empty string between them, which is why most callers trim and skip. The separator must not be
// empty, because find would then return the same position each time and the loop would not end.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(sep, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + sep.size();
  }
  return out;
}

using futils::Join;

// The scope's target; nullopt for an unknown scope.
std::optional<std::string> ScopeTarget(std::string_view scope, bool negative) {
  // Scopes that translate directly. Where the target holds a bar, ModSecurity tests each of the
  // variables. Only the exact results ARGS and REQUEST_HEADERS are narrowed by field names later,
  // in BuildCondition.
  static const std::pair<std::string_view, std::string_view> kPlain[] = {
      {"QUERY_STRING", "QUERY_STRING|REQUEST_URI"},
      {"REMOTE_ADDR", "REMOTE_ADDR"},
      {"REQUEST_HEADERS", "REQUEST_HEADERS"},
      {"ARGS", "ARGS"},
      {"FILES", "FILES_NAMES|FILES"},
      {"REQUEST_HEADERS_USERAGENT", "REQUEST_HEADERS:User-Agent"},
      {"REQUEST_XBOT", "REQUEST_HEADERS:X-Bot-Verified"},
  };
  for (const auto& [name, target] : kPlain) {
    if (scope == name) return std::string(target);
  }
  for (std::string_view method : {"GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"}) {
    if (scope == fmt::format("REQUEST_PROTO_{}", method)) {
      // For a method scope the result is target and operand in one, for example REQUEST_METHOD
      // "!POST" for a negated POST. There is no @ operator in it, which ModSecurity reads as a
      // regular expression match. BuildCondition recognises this form by the REQUEST_METHOD text
      // and BuildSubRules then prints it as it is.
      return fmt::format("REQUEST_METHOD \"{}{}\"", negative ? "!" : "", method);
    }
  }
  return std::nullopt;
}

// A database error counts as enabled, so a failed read does not silently drop the site's rules. A
// site without a row counts as disabled, as does any value of the column other than 1.
bool IsEnabled(dbpool::Handle& db, std::int64_t site) {
  auto st = dbpool::Query(db, "SELECT enabled FROM nginx_services WHERE ID=?", site);
  if (!st) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), st.error().text());
    return true;
  }
  auto more = st->Step();
  if (!more) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), more.error().text());
    return true;
  }
  if (!*more) return false;
  return st->Int64(0) == 1;
}

// The host pattern of a site as "@rx ..." (already quoted for the operand);
// empty when the site has no usable host.
std::string HostsRules(dbpool::Handle& db, std::int64_t site) {
  // Site 0 stands for all sites and needs no database row. The pattern asks for a dot followed by
  // a lower-case letter or a digit somewhere in the Host header, so a name without a dot does not
  // match.
  if (site == 0) return "@rx \\.[a-z0-9]+";
  auto st = dbpool::Query(db, "SELECT servicename,hosts FROM nginx_services WHERE ID=?", site);
  if (!st) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), st.error().text());
    return {};
  }
  auto more = st->Step();
  if (!more) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), more.error().text());
    return {};
  }
  if (!*more) return {};
  // Column 1 is hosts; servicename in column 0 is not used. An empty pattern is passed on as an
  // empty string, without the "@rx " prefix, because callers test for emptiness to leave the rule
  // out.
  const std::string pattern = HostsPattern(st->Text(1));
  if (pattern.empty()) return {};
  return "@rx " + pattern;
}

struct Condition {
  std::int64_t id = 0;
  // The columns as stored. The text "1" in negative means the condition is negated, and
  // description holds the value to compare with.
  std::string scope, negative, fields, op, description;
};

// The condition lines of one rule, and the comments of conditions dropped.
struct SubRules {
  std::vector<std::string> lines;
  std::vector<std::string> dropped;
};

// One condition's line without its chain mark, or the reason it is left
// out (empty reason: silently not valid).
struct Built {
  // For a method condition the target already holds the quoted operand, and op, value and negated
  // are not printed. Otherwise value has been through ModSecOperand and can be placed between the
  // quotes, while transform is either empty or starts with its own comma.
  std::string target, op, value, transform;
  bool method = false;
  bool negated = false;
};

// Checks scope and operator first, then settles the target, then rewrites the console's own
// operators into ModSecurity ones, and quotes the value last. The order matters, since later steps
// overwrite what earlier ones set. When nothing is returned, a filled why makes the caller log the
// reason and write it as a comment in the rules file; an empty one drops the condition without a
// word there.
std::optional<Built> BuildCondition(const Condition& c, std::int64_t rule, std::string& why) {
  if (c.op.empty()) return std::nullopt;
  const bool negative = futils::StrToInt(c.negative) == 1;
  auto target = ScopeTarget(c.scope, negative);
  if (!target) {
    why = fmt::format("unknown scope {}", futils::CommentSafe(c.scope));
    return std::nullopt;
  }
  if (!IsRequestDataOperator(c.op)) {
    why = fmt::format("operator {} refused: only operators that match request data",
                      futils::CommentSafe(c.op));
    return std::nullopt;
  }
  Built b;
  b.target = *target;
  b.op = c.op;
  b.value = c.description;
  b.negated = negative;
  if (c.scope == "FILES") b.transform = ",t:urlDecodeUni";
  if (b.target == "ARGS" || b.target == "REQUEST_HEADERS") {
    const std::string_view f = futils::Trim(c.fields);
    if (!f.empty() && !re2::RE2::FullMatch(f, FieldsPattern())) {
      why = fmt::format("invalid fields {}", futils::CommentSafe(c.fields));
      return std::nullopt;
    }
    if (b.target == "ARGS") {
      b.target = ArgsRules(f);
      // Only ARGS conditions get this rewriting: "contains" with the value ">5" becomes the
      // numeric test gt 5. In other scopes the same value stays a text search.
      const OperatorValue ov = OperatorRules(b.op, b.value);
      b.op = ov.op;
      b.value = ov.value;
    } else if (!f.empty()) {
      // The text is appended to a single REQUEST_HEADERS: prefix, so it can name just one header.
      // Lists that FieldsPattern lets through for ARGS are refused here.
      if (f.find_first_of(", |") != std::string_view::npos) {
        why = fmt::format("one header name expected in {}", futils::CommentSafe(c.fields));
        return std::nullopt;
      }
      b.target = fmt::format("REQUEST_HEADERS:{}", f);
    }
  }
  // The scope's target is replaced by the country header, whatever scope was chosen. Spaces are
  // dropped and commas become spaces, so "FR, DE" gives "FR DE", and within then looks for the
  // header's value inside that list.
  if (b.op == "Countries") {
    std::string v;
    for (const char ch : c.description) {
      if (ch != ' ') v.push_back(ch == ',' ? ' ' : ch);
    }
    b.value = std::string(futils::Trim(v));
    b.target = "REQUEST_HEADERS:X-Country-Code";
    b.op = "within";
  }
  // An ampersand before a variable makes ModSecurity count it, so ARGS with the field token
  // becomes &ARGS:token @eq 0, true when the argument is absent. A negated condition turns this
  // into a test that it is present.
  if (b.op == "isNULL") {
    b.target = "&" + b.target;
    b.op = "eq";
    b.value = "0";
  }
  if (b.target.find("REQUEST_METHOD") != std::string::npos) {
    b.method = true;
    return b;
  }
  // The list is rebuilt from entries that pass the address check. With no entry left the condition
  // is dropped, since an empty ipMatch list would have nothing to compare. The warning also
  // appears when only the separators changed, as the texts are compared literally.
  if (b.op == "ipMatch") {
    b.value = DescToIP(c.description);
    if (b.value.empty()) return std::nullopt;
    if (b.value != c.description) {
      rplog::Warn("{} rule {} condition {}: ipMatch {} written as {}", futils::GetCalleRuntime(),
                  rule, c.id, futils::CommentSafe(c.description), b.value);
    }
  }
  if (b.op == "ipMatchFromFile") {
    std::vector<std::string> items;
    // Only commas separate entries here, unlike DescToIP, which also splits at spaces. Two
    // addresses with just a space between them form one entry, which has to pass the check as a
    // whole.
    for (const auto& item : Split(c.description, ",")) {
      const std::string_view t = futils::Trim(item);
      if (t.empty()) continue;
      if (ipclass::IsValidIpOrCDIR(t)) {
        items.emplace_back(t);
      } else {
        rplog::Warn("{} rule {} condition {}: {} is no address or network, left out",
                    futils::GetCalleRuntime(), rule, c.id, futils::CommentSafe(t));
      }
    }
    if (items.empty()) return std::nullopt;
    // Rule and condition ids form the file name, so conditions with different ids do not overwrite
    // each other's list. The list is written while the rule text is being built, thus before Build
    // replaces the rules file that refers to it.
    const std::string path = futils::Root(fmt::format("{}/{}-{}.acl", kLiveDir, rule, c.id));
    futils::CreateDir(futils::Root(kLiveDir));
    Write(path, Join(items, "\n"));
    b.value = path;
  }
  // Every value that is printed between quotes passes here, the list path included, so new
  // operators should set b.value above this step. A value that cannot be quoted leaves the
  // condition out.
  auto operand = futils::ModSecOperand(b.value);
  if (!operand) {
    why = operand.error().text();
    return std::nullopt;
  }
  b.value = *operand;
  return b;
}

// Works in two passes: first the rows become Built values, then the lines are printed. The chain
// mark depends on whether another valid condition follows, and that is known only once all rows
// have been judged.
SubRules BuildSubRules(dbpool::Handle& db, std::int64_t rule, std::string_view tag) {
  SubRules out;
  rplog::Debug("{} WHERE ruleid={} AND enabled=1 ORDER BY zorder", tag, rule);
  auto st = dbpool::Query(db,
                          "SELECT ID,scope,negative,fields,operator,description FROM "
                          "mod_security_patterns WHERE ruleid=? AND enabled=1 ORDER BY zorder",
                          rule);
  if (!st) {
    rplog::Error("{} {}", tag, st.error().text());
    return out;
  }
  std::vector<Built> valid;
  (void)dbpool::ForEachRow(*st, std::string(tag), [&](dbpool::Statement& row) -> futils::Result<> {
    auto scope = dbpool::StrictText(row, 1);
    if (!scope) return scope.error();
    Condition c{row.Int64(0), *scope, row.Text(2), row.Text(3), row.Text(4), row.Text(5)};
    std::string why;
    if (auto b = BuildCondition(c, rule, why)) {
      valid.push_back(std::move(*b));
    } else if (!why.empty()) {
      rplog::Error("{} rule {} condition {} left out: {}", tag, rule, c.id, why);
      out.dropped.push_back(fmt::format("#\tcondition {} left out: {}", c.id, why));
    }
    return {};
  });
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const Built& b = valid[i];
    // The last kept line must not carry the mark, or ModSecurity would tie the next SecRule in the
    // file to this chain. With three rows of which the third is left out, the first line gets
    // ",chain" and the second does not.
    const std::string_view chain = i + 1 < valid.size() ? ",chain" : "";
    if (b.method) {
      out.lines.push_back(fmt::format("\tSecRule {} \"t:none{}\"", b.target, chain));
    } else {
      out.lines.push_back(fmt::format("\tSecRule {} \"{}@{} {}\" \"t:none{}{}\"", b.target,
                                      b.negated ? "!" : "", b.op, b.value, b.transform, chain));
    }
  }
  return out;
}

}  // namespace

// Turns the "||" separated host list into one regular expression anchored at its end. The entries
// "shop.lan>web1" and "*.shop.org" give (shop\.lan|.*?\.shop\.org)$ before any quoting. A single
// host gets no brackets, and a list without a usable entry gives an empty string, which callers
// take as no host.
std::string HostsPattern(std::string_view hosts) {
  std::vector<std::string> items;
  for (const auto& raw : Split(hosts, "||")) {
    std::string item(futils::Trim(raw));
    // Shorter entries are treated as noise. Together with the length test on the part before ">",
    // this also guarantees that item.front() below reads an existing character.
    if (item.size() < 3) continue;
    std::string before, after;
    // Of "name>target" only the part before the first ">" after at least one character is kept,
    // and only if it is longer than two characters. Otherwise the entry stays whole.
    if (re2::RE2::PartialMatch(item, HostItem(), &before, &after) && before.size() > 2) {
      item = before;
    }
    // A leading tilde marks an entry that is already a regular expression: the mark is removed and
    // the rest is taken without escaping. In other entries the dot becomes literal and the star
    // matches any run of characters; other characters pass unchanged.
    if (item.front() == '~') {
      item.erase(0, 1);
    } else {
      std::string escaped;
      for (const char c : item) {
        if (c == '.') {
          escaped += "\\.";
        } else if (c == '*') {
          escaped += ".*?";
        } else {
          escaped += c;
        }
      }
      item = escaped;
    }
    auto operand = futils::ModSecOperand(item);
    if (!operand) {
      rplog::Error("{} host {} left out: {}", futils::GetCalleRuntime(), futils::CommentSafe(item),
                   operand.error().text());
      continue;
    }
    items.push_back(std::move(*operand));
  }
  if (items.empty()) return {};
  if (items.size() == 1) return items.front() + "$";
  return fmt::format("({})$", Join(items, "|"));
}

// Without a field all arguments are tested. One field such as "id" gives ARGS:id.
std::string ArgsRules(std::string_view fields) {
  const std::string_view f = futils::Trim(fields);
  if (f.empty()) return "ARGS";
  if (f.find_first_of(", ") == std::string_view::npos) return fmt::format("ARGS:{}", f);
  std::vector<std::string> items;
  for (const auto& item : Split(f, f.find(',') != std::string_view::npos ? "," : " ")) {
    const std::string_view t = futils::Trim(item);
    if (!t.empty()) items.emplace_back(t);
  }
  return Join(items, "|");
}

// Puts a space between sign and number so that OperatorRules can split them: ">5" becomes "> 5".
// Text without a sign directly before digits is not rewritten.
std::string FormatComparisonString(std::string_view value) {
  std::string v = futils::TrimAllSpaces(value);
  if (v.find_first_of("<>=") != std::string::npos && re2::RE2::PartialMatch(v, Comparison())) {
    re2::RE2::GlobalReplace(&v, Comparison(), "\\1 \\2");
  }
  return v;
}

OperatorValue OperatorRules(std::string_view op, std::string_view value) {
  OperatorValue same{std::string(op), std::string(value)};
  if (op != "contains" || value.find_first_of("<>=") == std::string_view::npos) return same;
  const std::vector<std::string> words =
      Split(futils::TrimAllSpaces(FormatComparisonString(value)), " ");
  // The number must be non-zero, so "=0" remains a text search, as does anything whose second word
  // does not convert. A two-character sign such as ">=" passes this test but has no branch below
  // and also returns the input unchanged.
  if (words.size() < 2 || futils::StrToInt(words[1]) == 0) return same;
  std::string name;
  if (words[0] == ">") {
    name = "gt";
  } else if (words[0] == "<") {
    name = "lt";
  } else if (words[0] == "=") {
    name = "eq";
  } else {
    return same;
  }
  return {name, Join(std::vector<std::string>(words.begin() + 1, words.end()), " ")};
}

// Accepts spaces and commas alike as separators and returns the valid entries joined by commas.
// Ranges are logged and left out, other invalid text is skipped without a message, and the result
// is empty when nothing valid remains.
std::string DescToIP(std::string_view description) {
  std::string text(description);
  std::replace(text.begin(), text.end(), ' ', ',');
  std::vector<std::string> items;
  for (const auto& item : Split(text, ",")) {
    const std::string_view t = futils::Trim(item);
    if (t.empty()) continue;
    if (ipclass::IsValidIpOrCDIR(t)) {
      items.emplace_back(t);
    } else if (ipclass::IsValidIPorCDIRorRange(t)) {
      rplog::Warn("{} address range {} left out: ModSecurity takes addresses and networks only",
                  futils::GetCalleRuntime(), t);
    }
  }
  return Join(items, ",");
}

namespace {

// One white-list row as its exclusion rule (or a comment).
std::string WhitelistHead(dbpool::Handle& db, std::int64_t site, const std::string& path,
                          std::int64_t rule, std::int64_t id) {
  std::string operand;
  if (!path.empty()) {
    auto quoted = futils::ModSecOperand(path);
    if (!quoted) {
      rplog::Error("{} white-list path of rule {} site {} left out: {}", futils::GetCalleRuntime(),
                   rule, site, quoted.error().text());
      return fmt::format("#\tRule.{}: Service {} path left out: {}", rule, site,
                         quoted.error().text());
    }
    operand = *quoted;
  }
  // Rule 0 stands for all rules and switches the engine off for the request; another number
  // removes just that rule.
  const std::string ctl =
      rule == 0 ? std::string("ctl:ruleEngine=Off") : fmt::format("ctl:ruleRemoveById={}", rule);
  if (site >= 1 && rule >= 0) {
    const std::string hosts = HostsRules(db, site);
    if (hosts.empty()) {
      return fmt::format("#\t{} Rule.{}: Service {} have no hosts For {}!",
                         futils::GetCalleRuntime(), rule, site, futils::CommentSafe(path));
    }
    if (path.empty()) {
      return fmt::format("SecRule REQUEST_HEADERS:Host \"{}\" \"id:'{}',phase:1,nolog,pass,{}\"",
                         hosts, id, ctl);
    }
    if (path.size() >= 2) {
      // The ctl stands on the second line because ModSecurity runs such an action as soon as its
      // own line matches. On the Host line it would apply to the whole site and not just to this
      // path.
      return fmt::format(
          "SecRule REQUEST_HEADERS:Host \"{}\" \"id:'{}',phase:1,nolog,pass,chain\"\n"
          "\tSecRule REQUEST_URI \"@beginsWith {}\" \"{}\"",
          hosts, id, operand, ctl);
    }
  }
  if (site <= 0 && !path.empty() && rule >= 0) {
    return fmt::format("SecRule REQUEST_URI \"@beginsWith {}\" \"id:'{}',phase:1,nolog,pass,{}\"",
                       operand, id, ctl);
  }
  return fmt::format("#\tCould not understand serviceid:{} {} {}", site, futils::CommentSafe(path),
                     rule);
}

std::string Whitelists(dbpool::Handle& db, std::int64_t last_id, std::string_view tag) {
  constexpr std::string_view kSql =
      "SELECT wfrule,spath,serviceid FROM modsecurity_whitelist WHERE enabled=1 ORDER BY ID";
  auto st = dbpool::Query(db, kSql);
  if (!st) {
    rplog::Error("{}:{} {}", tag, kSql, st.error().text());
    return {};
  }
  std::vector<std::string> heads;
  std::int64_t id = last_id;
  const auto r = dbpool::ForEachRow(
      *st, std::string(tag) + ":",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto rule = row.StrictInt64(0);
        if (!rule) return rule.error();
        auto site = row.StrictInt64(2);
        if (!site) return site.error();
        // The id advances for every row passed on, including those that become comments. With 1200
        // as the largest rule id, the first row gets 1201.
        heads.push_back(WhitelistHead(db, *site, row.Text(1), *rule, ++id));
        return {};
      },
      dbpool::QueryErrors::kFirstStep,
      [&](const futils::Error& e) { rplog::Error("{}:{} {}", tag, kSql, e.text()); });
  if (!r) return {};
  return Join(heads, "\n");
}

}  // namespace

// Besides returning the path this creates the directory, so calling it has an effect on disk.
std::string TargetFilePath(bool staging) {
  const std::string dir = futils::Root(staging ? kStagingDir : kLiveDir);
  futils::CreateDir(dir);
  return dir + "/ZELMAR-RULES.conf";
}

std::string RulesText(dbpool::Handle& db, std::string_view tag) {
  constexpr std::string_view kSql =
      "SELECT ID,rulename,siteid,phase,action FROM mod_security_rules WHERE enabled=1 ORDER BY "
      "zorder";
  rplog::Debug("{} {}", tag, kSql);
  auto st = dbpool::Query(db, kSql);
  if (!st) {
    rplog::Error("{}:{} {}", tag, kSql, st.error().text());
    return "\n";
  }
  std::vector<std::string> pieces;
  // White-list ids follow the largest rule id: the last one read in zorder
  // order may be smaller, and ModSecurity refuses a repeated id.
  std::int64_t largest = 0;
  const auto r = dbpool::ForEachRow(
      *st, std::string(tag) + ":",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto id = row.StrictInt64(0);
        if (!id) return id.error();
        auto site = row.StrictInt64(2);
        if (!site) return site.error();
        auto phase = row.StrictInt64(3);
        if (!phase) return phase.error();
        auto action = row.StrictInt64(4);
        if (!action) return action.error();
        std::string name = futils::ModSecMsg(row.Text(1));
        if (name.empty()) name = fmt::format("Rule {}", *id);
        rplog::Info("{}: building rule [{}] site={}", tag, name, *site);
        // Counted before any of the exits below, so rules left out of the file still push the
        // white-list ids upwards.
        largest = std::max(largest, *id);
        if (*site >= 1 && !IsEnabled(db, *site)) return {};
        // An unset phase of 0 means phase 1. The range test therefore refuses negative numbers and
        // those above 5.
        const std::int64_t ph = *phase == 0 ? 1 : *phase;
        pieces.push_back(fmt::format("# {}", name));
        if (*action != 0 && *action != 1) {
          rplog::Error("{} rule {} has an unknown action {}, left out", tag, *id, *action);
          pieces.push_back(fmt::format("# unknown action {}, rule left out", *action));
          return {};
        }
        if (ph < 1 || ph > 5) {
          rplog::Error("{} rule {} has an invalid phase {}, left out", tag, *id, ph);
          pieces.push_back(fmt::format("# invalid phase {}, rule left out", ph));
          return {};
        }
        const std::string hosts = HostsRules(db, *site);
        if (hosts.empty()) {
          pieces.push_back(fmt::format("# No hosts defined for ID {}", *site));
          return {};
        }
        SubRules sub = BuildSubRules(db, *id, tag);
        for (auto& d : sub.dropped) pieces.push_back(std::move(d));
        // The Host line written below always carries a chain mark and needs a following line.
        // Without this exit it would tie itself to whatever rule comes next.
        if (sub.lines.empty()) {
          pieces.push_back(fmt::format("# {} No Sub rules defined for {}", tag, *id));
          return {};
        }
        const bool allow = *action == 0;
        // The Host line starts the chain and carries phase, id and the allow or deny action, which
        // ModSecurity applies only when the whole chain matches. The condition lines therefore
        // hold nothing but transformations and the chain mark.
        pieces.push_back(fmt::format(
            "#\t{}: REQUEST_HEADERS for site number {}\n SecRule REQUEST_HEADERS:Host \"{}\" "
            "\"phase:{},id:{},{},t:none,chain,log,{}{}\"",
            tag, *site, hosts, ph, *id, allow ? "allow" : "deny",
            allow ? fmt::format("msg:'{}'", name)
                  : fmt::format("auditlog,status:405,msg:'{}'", name),
            allow ? ",ctl:ruleEngine=Off" : ""));
        pieces.push_back(Join(sub.lines, "\n"));
        pieces.emplace_back();
        return {};
      },
      dbpool::QueryErrors::kFirstStep,
      [&](const futils::Error& e) { rplog::Error("{}:{} {}", tag, kSql, e.text()); });
  // A failed read discards the pieces gathered so far, so a half-read rule set is not written.
  if (!r) return "\n";
  pieces.push_back(fmt::format("# {} Start id number = {}", tag, largest));
  pieces.push_back(Whitelists(db, largest, tag));
  pieces.emplace_back("\n");
  return Join(pieces, "\n");
}

void Build(bool staging) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = TargetFilePath(staging);
  rplog::Debug("{} building {}", tag, path);
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    // Without a database the target is overwritten with a single line break, so rules from an
    // earlier build do not stay in force.
    rplog::Error("{}: {}", tag, db.error().text());
    rplog::Warn("{} {} ERROR, create an empty one", tag, path);
    Write(path, "\n");
    return;
  }
  const std::string text = RulesText(**db, tag);
  Write(path, text);
  rplog::Info("{} {} [{} lines]", tag, path, std::count(text.begin(), text.end(), '\n') + 1);
  rplog::Debug("{} {} [OK]", tag, path);
}

}  // namespace ModSecZelmarRules
