/*
 * Serves three groups of requests: the fingerprint script and its results, the bot verdicts that
 * nginx asks for, and edits of a site's white-list for the challenge. A bot check is decoded by
 * Payload and first tried against the cache on the loop thread; without a cached verdict the
 * matching POST handler decodes the body again and works it out on a worker. A white-list edit
 * takes the site's lock, reads the current list, changes it and hands it to SaveList, which stores
 * it while the lock is still held and queues the rebuild and reload.
 */
#include "daemon/HTTPServ/botroutes.h"

#include <fmt/format.h>

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/cut.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/siteroutes.h"
#include "sites/Configs/Configs.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "storage/ipclass/addresses.h"
#include "threats/BotNets/BotNets.h"
#include "threats/aCaptcha/aCaptcha.h"
#include "threats/aFingerprint/aFingerprint.h"

namespace HTTPServ {
namespace {

using NginxStructs::JSBCWhite;
using WhiteList = std::vector<JSBCWhite>;

constexpr const char* kFingerprintLibrary = "/usr/share/zelmar-core/js/fp.min.js";

// The server's plain error reply: the status and the text as it is.
void PlainError(Context& ctx, int status, std::string text) {
  ctx.status = status;
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.reply = std::move(text);
}

std::int64_t IdOf(const Context& ctx, std::string_view name) {
  return futils::StrToInt(futils::UrlDecode(ctx.Param(name)));
}

// The decoded bot-check body; nullopt after answering 400.
std::optional<BotNets::PostPayload> Payload(Context& ctx) {
  auto p = BotNets::DecodePostPayload(ctx.body);
  if (!p) {
    PlainError(ctx, 400, "Bad Request: " + p.error().text());
    return std::nullopt;
  }
  rplog::Debug("{} payload {} {} {}", futils::GetCalleRuntime(), p->IP, p->Method, p->URI);
  return std::move(*p);
}

// The agent of a "/botnet-checks" body: the first "user-agent" header in
// any letter case, unless empty; the bot-header script sends the agent as a
// member of its own.
std::string CheckedAgent(const BotNets::PostPayload& p) {
  for (const auto& [name, value] : p.Headers) {
    if (!boost::algorithm::iequals(name, "user-agent")) continue;
    if (!value.empty()) return value;
    // An empty first header ends the search, even if a second user-agent header follows, and p.UA
    // is used.
    break;
  }
  return p.UA;
}

// The bot checks from the verdict cache, tried on the loop thread that read
// the request; a verdict that must be verified is left to the handler on a
// worker.
bool CachedBotNetDetector(Context& ctx) {
  const auto p = Payload(ctx);
  if (!p) return true;  // answered: 400
  const auto verdict = BotNets::CachedFromNginx(p->IP, p->Headers);
  // False means not answered: the reply is still untouched, and POSTBotNetDetector starts again
  // from the body.
  if (!verdict) return false;
  ctx.status = 200;
  ctx.reply = fmt::format("{}\n", *verdict);
  return true;
}

bool CachedBotNetChecks(Context& ctx) {
  const auto p = Payload(ctx);
  if (!p) return true;
  // Empty means nothing is cached, which is not the same as a cached "no": that one is answered
  // here with "0".
  const auto official = BotNets::CachedOfficialBot(CheckedAgent(*p), p->IP);
  if (!official) return false;
  ctx.status = 200;
  ctx.reply = *official ? "1\n" : "0\n";
  return true;
}

// --- the challenge's white-list ----------------------------------------------

// Edits of one site's list are serialised from reading the record to
// writing its JSON cache; sites share a lock only by the id's remainder.
std::mutex& SiteLock(std::int64_t id) {
  static std::array<std::mutex, 64> locks;
  // The cast keeps the index in range for a negative id: -1 becomes 2^64 - 1, which gives slot 63.
  // Ids 5 and 69 share slot 5 and merely wait for each other.
  return locks[static_cast<std::uint64_t>(id) % locks.size()];
}

// Reads the site's record afresh; a record without a list gives an empty one. An edit built on the
// result needs SiteLock(id) held from before this call, or a change saved in between is lost.
WhiteList CurrentList(std::int64_t id) {
  NginxStructs::NginxSingleMainConf record;
  record.ID = id;
  record = Configs::Single(std::move(record));
  return record.JSBCWhite.value_or(WhiteList{});
}

// Stores the site's new list, in the parameter store and its JSON cache,
// and rebuilds the site in the background.
void SaveList(Context& ctx, std::int64_t id, WhiteList list, const AfterReload& after_reload) {
  // The caller holds SiteLock(id). If either store fails, the error is logged and answered, and no
  // rebuild is queued.
  const std::string tag = futils::GetCalleRuntime();
  NginxStructs::List<JSBCWhite> entries(std::move(list));
  const std::string encoded = NginxStructs::MarshalJSBCWhite(entries);
  rplog::Info("{} Save [{}] for ServiceID:{}", tag, encoded, id);
  const auto failed = [&](const futils::Error& error) {
    rplog::Error("{} err: {}", tag, error.text());
    OutFalse(ctx, "Bad Request: " + error.text());
  };
  if (auto r = Params::SetInfo("JSBCWHite", encoded, id); !r) return failed(r.error());
  // The config is read first and just its list replaced, so its other settings are written back as
  // they were read.
  auto config = NginxLocalConf::GetConfig(id);
  config.JSBCWhite = std::move(entries);
  if (auto r = NginxLocalConf::SetConfig(config); !r) return failed(r.error());
  // id and after_reload are copied into the job because it can outlive the request. Rebuild and
  // reload share one job, so the reload starts only after the rebuild has returned.
  Background("SitesBuilder.Run", [id, after_reload] {
    (void)SitesBuilder::Run(id, false, false, false);
    (void)reverseProxyReload(after_reload);
  });
  OutTrue(ctx);
}

// The list without the entries of `item` (each logged), in order.
WhiteList Without(const WhiteList& list, std::string_view item) {
  const std::string tag = futils::GetCalleRuntime();
  WhiteList out;
  for (const JSBCWhite& e : list) {
    if (e.Item == item) {
      rplog::Info("{} skip {}", tag, e.Item);
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Wraps the body in brackets and lets the list decoder do the work: {"a":1} is read as [{"a":1}].
// Arrays, strings, numbers and booleans are refused beforehand; null goes through to the decoder.
futils::Result<JSBCWhite> DecodeWhiteListEntry(std::string_view body) {
  auto doc = futils::DecodeOrderedJson(body);
  if (!doc) return doc.error();
  if (!doc->is_object() && !doc->is_null()) {
    return futils::Fail(
        fmt::format("json: cannot read {} as a white-list entry", doc->type_name()));
  }
  NginxStructs::List<JSBCWhite> entries;
  if (auto r = NginxStructs::UnmarshalJSBCWhite("[" + futils::JsonText(*doc) + "]", entries); !r) {
    return r.error();
  }
  return entries->front();
}

namespace {

// The site and item of the delete and switch paths; the item trimmed.
std::pair<std::int64_t, std::string> SiteItem(const Context& ctx) {
  // Trimmed after decoding, so that a blank sent as %20 goes as well.
  return {IdOf(ctx, "serviceid"), std::string(futils::Trim(futils::UrlDecode(ctx.Param("item"))))};
}

}  // namespace

void FingerPrintVerifyCaptcha(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  if (!aCaptcha::VerifyCaptcha(ctx.Param("captchaid"), ctx.Param("code"))) {
    return OutFalse(ctx, "Captcha verify failed");
  }
  aFingerprint::ValidateFingerPrint(ctx.Param("fingerprint"));
  OutTrue(ctx);
}

// Answers with a script for the visitor's browser: it loads the fingerprint library from a data
// URL, sets the visitorId cookie and posts the base64 of the JSON result to
// /fingerprint/post/{id}, where FingerPrintPOST decodes it.
void FingerPrintQuery(Context& ctx) {
  const std::int64_t id = IdOf(ctx, "id");
  auto library = futils::ReadWholeFile(futils::Root(kFingerprintLibrary));
  // Trimmed because a line break at the end would split the quoted JavaScript string. The view
  // points into library, which has to live until the reply is formatted. An unreadable library
  // gives an empty string and still a 200.
  const std::string_view content = library ? futils::Trim(*library) : std::string_view();
  ctx.status = 200;
  ctx.SetHeader("Content-Type", "application/javascript");
  // Doubled braces are fmt's way to write one brace; the two plain {} take the library text and
  // the id. A brace added to the script has to be doubled too.
  ctx.reply = fmt::format(
      "const base64Content = '{}';\n"
      "document.addEventListener('DOMContentLoaded', () => {{\n"
      "const s = document.createElement('script');\n"
      "s.src = 'data:text/javascript;base64,' + base64Content;\n"
      "s.onload = async () => {{\n"
      "const fp = await FingerprintJS.load();\n"
      "const opts = {{ fonts:  {{ extendedJsFonts: true }}, screen: {{ detectScreenOrientation: "
      "true }},excludes: {{}} }};\n"
      "const result = await fp.get(opts);\n"
      "\n"
      "document.cookie = `visitorId=${{result.visitorId}}; Path=/; SameSite=Lax`;\n"
      "const payload = btoa(JSON.stringify(result));\n"
      "fetch('/fingerprint/post/{}', {{\n"
      "method: 'POST',\n"
      "headers: {{'Content-Type':'application/json'}},\n"
      "body: JSON.stringify({{ encodedFingerprint: payload }})\n"
      "}});\n"
      "}};\n"
      "s.onerror = (e) => console.error('Failed to load FingerprintJS from base64', e);\n"
      "document.body.appendChild(s);\n"
      "}});\n",
      content, id);
}

void FingerPrintPOST(Context& ctx) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string ip = GetVisitorIP(ctx);
  const std::int64_t id = IdOf(ctx, "id");
  std::string encoded;
  const auto doc = futils::DecodeJson(ctx.body);
  if (!doc || !doc->is_object()) return PlainError(ctx, 400, "Invalid JSON payload");
  // A missing or null member counts as empty text, as does one that is not base64, and
  // DecodeFingerprint then decides on it. A member of another type is answered with 400.
  if (auto it = doc->find("encodedFingerprint"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return PlainError(ctx, 400, "Invalid JSON payload");
    encoded = it->get<std::string>();
  }
  const std::string text = futils::Base64Decode(encoded).value_or("");
  auto record = aFingerprint::DecodeFingerprint(text);
  if (!record) {
    rplog::Error("{} Error unmarshalling JSON: {}", tag, record.error().text());
    // Nesting beyond the limit is the visitor's fault, not ours.
    return PlainError(ctx, futils::IsTooDeep(record.error()) ? 400 : 500, record.error().text());
  }
  // Set before the bot check, so an official bot gets an empty 200 as well, though nothing is
  // stored for it.
  ctx.status = 200;

  // Address, agent and site id are set after decoding, so the request's own values replace
  // whatever the posted text held.
  record->IPAddr = ip;
  record->UserAgent = ctx.Header("User-Agent");
  if (BotNets::IsAnOfficialBot(record->UserAgent, ip)) return;
  record->SiteID = id;
  record->WebType = "REVERSE-PROXY";
  aFingerprint::AddFingerPrint(std::move(*record));
}

void POSTBotNetDetector(Context& ctx) {
  const auto p = Payload(ctx);
  if (!p) return;
  ctx.status = 200;
  ctx.reply = fmt::format("{}\n", BotNets::FromNginx(*p));
}

// Serves both check routes. The agent is picked by CheckedAgent as in CachedBotNetChecks, so the
// cache and the full check look at the same one.
void POSTBotNetChecks(Context& ctx) {
  const auto p = Payload(ctx);
  if (!p) return;
  ctx.status = 200;
  ctx.reply = BotNets::IsAnOfficialBot(CheckedAgent(*p), p->IP) ? "1\n" : "0\n";
}

// Adds an entry or replaces the one with the same item. Decoding and checking come before the
// lock, which then covers reading, changing and storing the list.
void JsBCWhiteAdd(Context& ctx, const AfterReload& after_reload) {
  const std::string tag = futils::GetCalleRuntime();
  auto entry = DecodeWhiteListEntry(ctx.body);
  if (!entry) {
    rplog::Error("{} err: {} [{}]", tag, entry.error().text(), rplog::Cut(ctx.body));
    OutFalse(ctx, "Bad Request: " + entry.error().text());
    if (futils::IsTooDeep(entry.error())) ctx.status = 400;
    return;
  }
  entry->Description = futils::UrlDecode(entry->Description);
  entry->Item = futils::UrlDecode(entry->Item);
  if (!ipclass::IsValidIpOrCDIR(entry->Item)) {
    rplog::Error("{} err: IsValidIpOrCDIR false = {}", tag, entry->Item);
    return OutFalse(ctx, "Bad Request: " + entry->Item);
  }
  const std::int64_t id = entry->ServiceID;
  std::lock_guard lock(SiteLock(id));
  WhiteList list = Without(CurrentList(id), entry->Item);
  list.push_back(std::move(*entry));
  SaveList(ctx, id, std::move(list), after_reload);
}

// An item that is not on the list removes nothing, yet the list is stored again and a rebuild
// queued.
void JsBCWhiteDel(Context& ctx, const AfterReload& after_reload) {
  const auto [id, item] = SiteItem(ctx);
  std::lock_guard lock(SiteLock(id));
  SaveList(ctx, id, Without(CurrentList(id), item), after_reload);
}

void JsBCWhiteSwitch(Context& ctx, const AfterReload& after_reload) {
  const std::string tag = futils::GetCalleRuntime();
  const auto [id, item] = SiteItem(ctx);
  std::lock_guard lock(SiteLock(id));
  WhiteList list = CurrentList(id);
  for (JSBCWhite& e : list) {
    if (e.Item != item) continue;
    rplog::Info("{} switch {}", tag, e.Enabled);
    // 0 becomes 1 and any other value becomes 0. The loop goes on after a match, so entries that
    // share the item are all switched.
    e.Enabled = e.Enabled == 0 ? 1 : 0;
  }
  SaveList(ctx, id, std::move(list), after_reload);
}

void RegisterBotRoutes(Router& router, const AfterReload& after_reload) {
  AddRoute(router.GET("/fingerprint/verify/{captchaid}/{code}/{fingerprint}",
                      &FingerPrintVerifyCaptcha, Cost::kQuick));
  AddRoute(router.GET("/fingerprint/query/{id}", &FingerPrintQuery, Cost::kQuick));
  AddRoute(
      router.POST("/fingerprint/post/{id}", &FingerPrintPOST, Cost::kQuick, kFingerprintMaxBody));
  // nginx asks these on visitors' requests: a cached verdict is answered
  // on the loop; one to verify (which may ask DNS) on the quick pool.
  AddRoute(router.POST("/botnet-detector", &POSTBotNetDetector, Cost::kQuick, kBotCheckMaxBody,
                       &CachedBotNetDetector));
  AddRoute(router.POST("/botnet-check", &POSTBotNetChecks, Cost::kQuick, kBotCheckMaxBody,
                       &CachedBotNetChecks));
  AddRoute(router.POST("/botnet-checks", &POSTBotNetChecks, Cost::kQuick, kBotCheckMaxBody,
                       &CachedBotNetChecks));
  // Quick, because the site rebuild and the reload are left to the background pool.
  AddRoute(router.POST("/jsbc/white/add", Reloading(&JsBCWhiteAdd, after_reload), Cost::kQuick,
                       kWhiteListMaxBody));
  AddRoute(router.GET("/jsbc/white/del/{serviceid}/{item}", Reloading(&JsBCWhiteDel, after_reload),
                      Cost::kQuick));
  AddRoute(router.GET("/jsbc/white/switch/{serviceid}/{item}",
                      Reloading(&JsBCWhiteSwitch, after_reload), Cost::kQuick));
}

}  // namespace HTTPServ
