/*
 * Lists the site server files found in the live nginx directories and turns the entries into JSON.
 * ConfigsOnDisk takes each name a directory scan gives, keeps those the site pattern accepts and
 * reads the site id from the name, not from the file's text.
 */
#include "control/nginxtools/WebConsoleTools/WebConsoleTools.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace WebConsoleTools {
namespace {

const RE2& SiteFilePattern() {
  static const RE2 re(R"(^[0-9]+-([0-9]+)\.conf$)");
  return re;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Configs& c) {
  j = nlohmann::ordered_json{
      {"filename", c.Filename}, {"filetime", c.FileTime}, {"siteid", c.SiteID}};
}

void to_json(nlohmann::json& j, const Configs& c) {
  j = nlohmann::json{{"filename", c.Filename}, {"filetime", c.FileTime}, {"siteid", c.SiteID}};
}

std::vector<Configs> ConfigsOnDisk() {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<Configs> out;
  for (const char* dir_name : {"/etc/nginx/reverse.d", "/etc/nginx/stream.d"}) {
    const std::string dir = futils::Root(dir_name);
    for (const std::string& name : futils::DirectoryScan(dir)) {
      rplog::Debug("{} Reading file {}", tag, name);
      std::string id;
      // The whole name must match, so "2-7.conf.bak" and "27.conf" are passed over; from
      // "10-3.conf" the captured id is 3, the digits after the dash.
      if (!RE2::FullMatch(name, SiteFilePattern(), &id)) {
        rplog::Debug("{} not a  file {}", tag, name);
        continue;
      }
      out.push_back(Configs{name, futils::FileModifyTime(dir + "/" + name),
                            static_cast<int>(futils::StrToInt(id))});
    }
  }
  return out;
}

}  // namespace WebConsoleTools
