// The record of a crawler-statistics row and the statistics' entry points.
// The statistics store itself is not part of this package yet: its entry
// points keep their signatures and do nothing but say so once.
#include <atomic>
#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "threats/BotNets/BotNets.h"

namespace BotNets {

namespace {

// Says once per process that a part of the crawler statistics is missing.
void LogOffOnce(std::atomic<bool>& said, std::string_view name) {
  if (!said.exchange(true)) rplog::Warn("{} is not available: treated as off", name);
}

}  // namespace

void to_json(nlohmann::json& j, const BotStats& s) {
  j = nlohmann::json{{"useragent", s.UserAgent}, {"family", s.Family},
                     {"hits", s.Hits},           {"trusted", s.Trusted},
                     {"ipaddress", s.IpAddress}, {"serviceid", s.ServiceID},
                     {"is_bot", s.IsBot}};
}

void from_json(const nlohmann::json& j, BotStats& s) {
  s = BotStats{};
  if (!j.is_object()) return;
  auto read = [&j](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("useragent", s.UserAgent);
  read("family", s.Family);
  read("hits", s.Hits);
  read("trusted", s.Trusted);
  read("ipaddress", s.IpAddress);
  read("serviceid", s.ServiceID);
  read("is_bot", s.IsBot);
}

void addBotToStats(std::string_view, std::string_view, std::string_view, bool, std::int64_t) {
  static std::atomic<bool> said{false};
  LogOffOnce(said, "BotNets.addBotToStats");
}

void backgroundCleanerLoop() {
  static std::atomic<bool> said{false};
  LogOffOnce(said, "BotNets.backgroundCleanerLoop");
}

}  // namespace BotNets
