// Crawler verification: whether a request that names a well-known crawler in
// its User-Agent comes from that crawler's operator (its published networks
// or a forward-confirmed reverse name), and the bot classification of every
// access record for the crawler statistics. The REST checks call FromNginx
// and IsAnOfficialBot from any request thread; the log workers offer checks
// with CheckBots, which one aggregator thread classifies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/growingqueue.h"
#include "core/futils/result.h"
#include "storage/pgpool/pgpool.h"

namespace BotNets {

// One crawler check waiting for the aggregator.
struct botCheck {
  std::string UserAgent;
  std::string IP;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kBotCheckQueueSize = 50000;
// Checks handled in a row before the aggregator yields for a millisecond.
inline constexpr int kBotCheckBatch = 500;

// One crawler-statistics row; also the cached verdict of a user agent from
// one address (there only useragent, family, ipaddress, is_bot and trusted
// mean something).
struct BotStats {
  std::string UserAgent;       // "useragent"
  std::string Family;          // "family"
  std::int64_t Hits = 0;       // "hits"
  bool Trusted = false;        // "trusted"
  std::string IpAddress;       // "ipaddress"
  std::int64_t ServiceID = 0;  // "serviceid"
  bool IsBot = false;          // "is_bot"
};
void to_json(nlohmann::json& j, const BotStats& s);
// Missing members keep their defaults; members of another type throw.
void from_json(const nlohmann::json& j, BotStats& s);

// Request headers as the generated Lua posts them: name and value in the
// order of the JSON object, each value in its text form (a text as it is, a
// header received twice as its printed list "[a b]").
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The body that the generated Lua posts for a bot check. The bot-header
// script sends the user agent and referer as members of their own instead
// of "headers".
struct PostPayload {
  std::string IP;              // "ip"
  std::string Method;          // "method"
  std::string URI;             // "uri"
  HeaderList Headers;          // "headers"
  std::int64_t Serviceid = 0;  // "serviceid"
  std::string UA;              // "ua"
  std::string Referer;         // "referer"
};

// Decodes a PostPayload; absent members stay empty. Fails with the decoder's
// message on text that is not a JSON object of those members.
[[nodiscard]] futils::Result<PostPayload> DecodePostPayload(std::string_view body);

// The verdict of a bot check: 0 for a verified crawler, 1 for anything else.
// Only IP and the "user-agent" header (any letter case) are used. Verdicts
// are cached an hour per user agent and address.
int FromNginx(std::string_view IP, std::string_view Method, std::string_view URI,
              const HeaderList& Headers, std::int64_t Serviceid);
inline int FromNginx(const PostPayload& p) {
  return FromNginx(p.IP, p.Method, p.URI, p.Headers, p.Serviceid);
}

// True for a verified crawler (FromNginx answers 0).
bool IsAnOfficialBot(std::string_view userAgent, std::string_view IP);

// The two checks from memory alone, for callers that must not wait: the
// answer (logged as the checks log it) when the agent is missing or too
// short or its verdict is cached; nullopt when it would have to be
// verified, which may ask DNS.
std::optional<int> CachedFromNginx(std::string_view IP, const HeaderList& Headers);
std::optional<bool> CachedOfficialBot(std::string_view userAgent, std::string_view IP);

// The verified-crawler test behind FromNginx, through the user-agent cache.
bool IsBotOfficial(std::string_view userAgent, std::string_view IP);

// The crawler table: the family of the first row one of whose tokens the
// user agent holds (any letter case), and whether the address passed that
// row's test. {"", false} when no row matches.
std::pair<std::string, bool> isVerifiableFamily(std::string_view userAgent, std::string_view IP);

// {family in lower case, true} when the uap-core device parsers call the
// agent a spider; {"", false} otherwise. BotFamily("Googlebot-Image/1.0")
// == {"googlebot", true}.
std::pair<std::string, bool> BotFamily(std::string_view userAgent);

// The published networks of three crawler rows, as CIDR texts.
std::vector<std::string> BotGoogleSrcIP();
std::vector<std::string> ChatGptBotsSrc();
std::vector<std::string> DuckDuckBotSrc();

// Creates the queue and starts the aggregator thread and the background
// statistics flush; calls while they run do nothing. The aggregator takes
// checks once it has compiled the user-agent rules.
void InitBotCheckAggregator();
// Stops the aggregator and the background flush and joins their threads;
// false when one did not end within `limit` (a flush waiting on the
// database). Checks still queued stay there, unchecked, as at the
// process's end.
bool StopBotCheckAggregator(std::chrono::milliseconds limit);

// Offers one check without waiting; a user agent that is empty after
// trimming is ignored. A full queue drops the check and counts it. Before a
// consumer registered, nothing is offered.
void CheckBots(std::string_view user_agent, std::string_view ip, std::int64_t service_id);
// CheckBots for a batch, with one hand-over and at most one wake-up; leaves
// `checks` empty.
void CheckBotsMany(std::vector<botCheck>& checks);

// Counts a check as dropped without offering it (a blank user agent counts
// nothing): the log road gives the crawler checks nothing while the log
// writer is behind.
void CountDropped(std::string_view user_agent);

// Classifies one check and hands bot hits to the statistics. Runs on the
// aggregator thread only.
void processBotCheck(std::string_view userAgent, std::string_view sourceIP, std::int64_t serviceID);

// --- crawler statistics ------------------------------------------------------
// Hits per 10-minute slot and row (user agent, address, family, site) in
// memory, written to the table botnets once their slot has closed. The map
// is kept in the general memory cache as "CachedBotsStats".

inline constexpr std::string_view kBotStatsKey = "CachedBotsStats";

// Adds one hit to the slot of now; a hit from 127.0.0.1 is ignored.
void addBotToStats(std::string_view userAgent, std::string_view address, std::string_view family,
                   bool trusted, std::int64_t serviceID);
// How a flush takes the statistics pool, and a call before each insert (with
// its 0-based number in the run); empty ones are the pool and nothing. Tests
// set them.
struct FlushOptions {
  std::function<futils::Result<pgpool::HandlePtr>()> connect;
  std::function<void(std::size_t)> before_insert;
};
// The scheduled flush: writes a snapshot of the closed slots outside the
// statistics lock.
// Each row leaves memory once written; the first failed insert ends the run
// with its error and its row stays.
[[nodiscard]] futils::Result<> Cleaner(const FlushOptions& options = {});
// The background flush: writes a snapshot of the closed slots outside the
// lock. A flush that finds another flush running skips without error.
[[nodiscard]] futils::Result<> CleanerNonBlocking(const FlushOptions& options = {});
// Runs the background flush every 10 minutes, the first after 12, until
// `stop`. InitBotCheckAggregator runs it on a thread of its own.
void backgroundCleanerLoop(std::stop_token stop);
// Stores the map in the general memory cache now (before the cache is
// saved at stop; hits only mark it changed).
void SyncBotStatsCache();

// Rows in memory per slot, for diagnostics and tests.
std::map<std::int64_t, std::vector<BotStats>> BotStatsSnapshot();

// Takes the queue over without the aggregator: the queue is created and the
// producers feed it, and the caller (a test, a benchmark) drains it. Until a
// consumer exists the producers offer nothing: items no one takes would only
// fill the queue and then count as drops by the million. The diagnostics
// report such a queue as without consumer.
void RegisterConsumer();
bool HasConsumer();

// Checks dropped because the queue was full, since the process started.
std::uint64_t GetDroppedBotChecks();

// The queue (nullptr before a consumer registered), for the diagnostics and
// tests.
futils::GrowingQueue<botCheck>* BotCheckQueue();

}  // namespace BotNets
