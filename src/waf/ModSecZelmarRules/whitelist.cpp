// The global white lists: User-Agent pass rules and rule removals from the
// site-0 rows of modsecurity_whitelist.
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"

namespace ModSecZelmarRules {
namespace {

// Matches anywhere in the path text, so "User-Agent:Foo" and "agent:Foo" both give the agent
// "Foo". At least one character must follow the colon.
const re2::RE2& UserAgentPath() {
  static const re2::RE2 re("(User-Agent|useragent|agent):(.+)");
  return re;
}

// The upper bound of the id range, itself unused: the id is lowered before each use, so three
// agents get 97000299, 97000298 and 97000297.
constexpr std::int64_t kFirstUserAgentId = 97000300;

}  // namespace

// Sorts the rows into two collections and prints them only after the read has succeeded. A null
// handle, a failed query or a failed read gives a line break for both texts, while a good read
// without matching rows gives empty texts.
NginxStructs::ModSecurityWhite GlobalWhiteListString(NginxStructs::DbHandle db) {
  const std::string tag = futils::GetCalleRuntime();
  const NginxStructs::ModSecurityWhite failed{"\n", "\n"};
  if (!db) return failed;
  constexpr std::string_view kSql =
      "SELECT wfrule,spath FROM modsecurity_whitelist WHERE serviceid=0 AND enabled=1 ORDER BY "
      "spath DESC";
  auto st = dbpool::Query(*db, kSql);
  if (!st) {
    rplog::Error("{}:{} {}", tag, kSql, st.error().text());
    return failed;
  }
  // Sorted, so that the files and the ids do not change from one build to
  // the next while the rows stay the same.
  std::map<std::string, std::int64_t> user_agents;
  std::set<std::int64_t> removals;
  const auto r = dbpool::ForEachRow(
      *st, tag + ":",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto rule = row.StrictInt64(0);
        if (!rule) return rule.error();
        // Rule 0 means the whole engine in the white list, and there is no single rule id to
        // remove for it here.
        if (*rule == 0) return {};
        std::string path(futils::Trim(row.Text(1)));
        // A lone slash covers the whole site and is treated like an empty path, which makes the
        // row a global removal further down.
        if (path == "/") path.clear();
        std::string keyword, agent;
        if (re2::RE2::PartialMatch(path, UserAgentPath(), &keyword, &agent)) {
          const std::string text(futils::Trim(agent));
          if (auto operand = futils::ModSecOperand(text)) {
            if (text.find('"') != std::string::npos) {
              rplog::Warn(
                  "{} User-Agent text {} of rule {} holds a double quote: ModSecurity "
                  "compares it as \\\"",
                  tag, text, *rule);
            }
            user_agents[*operand] = *rule;
          } else {
            rplog::Warn("{} User-Agent white list of rule {} left out: {}", tag, *rule,
                        operand.error().text());
          }
        }
        // Rows with a longer path are not global and add nothing here, so a User-Agent row does
        // not also remove its rule for everybody. The set drops repeated ids and sorts them.
        if (path.size() <= 1) removals.insert(*rule);
        return {};
      },
      dbpool::QueryErrors::kFirstStep,
      [&](const futils::Error& e) { rplog::Error("{}:{} {}", tag, kSql, e.text()); });
  if (!r) return failed;

  NginxStructs::ModSecurityWhite white;
  std::int64_t id = kFirstUserAgentId;
  std::vector<std::string> lines;
  for (const auto& [agent, rule] : user_agents) {
    const std::string action = fmt::format("ctl:ruleRemoveById={}", rule);
    lines.push_back(fmt::format("# UA {} -> [{}]", futils::CommentSafe(agent), action));
    lines.push_back(
        fmt::format("SecRule REQUEST_HEADERS:User-Agent \"@contains {}\" "
                    "\"phase:2,t:none,nolog,pass,id:{},{}\"",
                    agent, --id, action));
  }
  white.UserAgentRules = fmt::format("{}", fmt::join(lines, "\n"));
  lines.clear();
  // For the rules 5 and 9 this gives two update lines, one each, followed by a single
  // SecRuleRemoveById 5 9. With no removals that last line is omitted, since the directive needs
  // at least one id.
  for (const std::int64_t rule : removals) {
    lines.push_back(fmt::format("SecruleUpdateActionById {} \"pass,nolog\"", rule));
  }
  if (!removals.empty())
    lines.push_back(fmt::format("SecRuleRemoveById {}", fmt::join(removals, " ")));
  white.GlobalWhiteRules = fmt::format("{}", fmt::join(lines, "\n"));
  return white;
}

// Both files are written on every run, even when the database cannot be opened; they then hold
// just a line break, which clears earlier white lists. A failure on the first file does not stop
// the second. The directory is not created here.
void GlobalWhiteList(bool staging) {
  const std::string dir =
      futils::Root(staging ? "/etc/nginx-temp/builder/modsecurities" : "/etc/nginx/modsecurities");
  NginxStructs::ModSecurityWhite white{"\n", "\n"};
  if (auto db = SqliteConns::NginxConnectRO()) {
    white = GlobalWhiteListString(*db);
  } else {
    rplog::Error("modSecurityGlobalWhiteList:: {}", db.error().text());
  }
  for (const auto& [name, text] : {std::pair{"/whiterules.conf", white.GlobalWhiteRules},
                                   std::pair{"/white-useragent.conf", white.UserAgentRules}}) {
    const std::string path = dir + name;
    if (auto w = futils::ReplaceFile(path, text); !w) {
      rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, w.error().text());
    } else {
      rplog::Debug("{} {} [OK]", futils::GetCalleRuntime(), path);
    }
  }
}

}  // namespace ModSecZelmarRules
