/*
 * Stores and fetches string values on a local key-value server, over RESP with hiredis or over the
 * memcache protocol with libmemcached, as a process-wide switch selects. An operation first
 * obtains a client from buildClient or buildMemcacheClient, which reuse the kept one if it answers
 * and otherwise try the remembered address, then the alternative one. Longer values get a checksum
 * prefix on the way in, which is verified and stripped on the way out. Clients, locks and report
 * throttles share one KvClientSet, where memcache_op_mu is taken before builder_mu. Reports of an
 * unreachable server are throttled; the attempts to connect are not.
 */
#include "core/sockets/kvclient.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <libmemcached/memcached.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/syslog.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"

namespace sockets {

namespace {

using futils::Error;
using futils::Result;

// Bounds connecting as well as each later wait on the socket, in both clients.
constexpr int kDeadlineSeconds = 2;
// Two days: 2 * 24 * 3600 seconds.
constexpr std::chrono::seconds kSettingLifetime{172800};
// In bytes: a value of 511 is stored as it is, one of 512 gets the checksum prefix.
constexpr std::size_t kIntegrityThreshold = 512;
// Caps only the connections kept after use. With 20 commands running at once 20 are open, and the
// last 4 to come back are closed.
constexpr std::size_t kMaxIdleConnections = 16;

// While no server can be reached every read and write fails the same way:
// one report a minute says so instead of one per call.
class MinuteThrottle {
 public:
  // A true answer uses up the minute, so ask only when ready to report. Refused calls leave last_
  // alone; otherwise a steady stream of failures would push the next report away for good. After a
  // true at 12:00:00, 12:00:59 is refused and 12:01:00 is due.
  bool Due() {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = futils::Now();
    // A clock set back counts as a new minute.
    if (last_ && now >= *last_ && now - *last_ < std::chrono::minutes(1)) return false;
    last_ = now;
    return true;
  }
  // Makes the next failure due at once, so an outage that follows a recovery is reported without
  // waiting out the old minute.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    last_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> last_;  // under mu_
};

// Members of the client set below.
MinuteThrottle& AttemptReports();  // the syslog lines of a failed client build
MinuteThrottle& FailureReports();  // the callers' log lines of "not available"

// Ends the outage for both throttles. buildClient and buildMemcacheClient get here when a newly
// made client answers, not when they reuse the kept one.
void ServerReachable() {
  AttemptReports().Reset();
  FailureReports().Reset();
}

// The lines of one attempt to build a client; sent when the attempt ends,
// and when it failed only if an unreachable server is due to be reported.
class AttemptLog {
 public:
  // Lines are held back because only the end of the attempt decides whether they are sent.
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Succeeded() {
    ServerReachable();
    Send();
  }
  void Failed() {
    if (AttemptReports().Due()) Send();
  }

 private:
  // lines_ is not emptied, so an AttemptLog should be ended once, by either Succeeded or Failed.
  void Send() {
    for (const std::string& l : lines_) TosyslogGen(l);
  }
  std::vector<std::string> lines_;
};

// Built on each call, unlike the TCP constant, because the path depends on futils::Root.
// RespClient::Take drops everything from '?' on; that part shows up only in the log lines, and the
// timeout in force is kDeadlineSeconds.
std::string RespUnixAddress() {
  return "unix://" + futils::Root("/run/redis/redis.sock") + "?db=0&dial_timeout=2s";
}
const std::string kRespTcpAddress = "redis://127.0.0.1:6379?db=0&dial_timeout=2s";
std::string MemcacheUnixAddress() { return futils::Root("/run/zelmem.sock"); }
const std::string kMemcacheTcpAddress = "127.0.0.1:11155";

// One RESP reply, copied out of hiredis.
struct Reply {
  enum class Type { kNil, kString, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

// Makes a deep copy, so the caller may free the hiredis reply right after. Strings are copied by
// length and may hold zero bytes. Reply types without a case of their own, also inside an array,
// come out as kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// A RESP client: a small pool of hiredis connections to one address, so
// that concurrent callers never share a connection.
class RespClient {
 public:
  explicit RespClient(std::string address) : address_(std::move(address)) {}
  // Only idle connections are left to free: callers hold the client by shared_ptr, so it is not
  // destroyed while one of their commands has a connection out.
  ~RespClient() {
    for (redisContext* c : idle_) redisFree(c);
  }
  RespClient(const RespClient&) = delete;
  RespClient& operator=(const RespClient&) = delete;

  // Error replies and transport failures both come back as errors; every
  // command has a 2-second deadline.
  Result<Reply> Command(const std::vector<std::string_view>& args) {
    std::string err;
    redisContext* ctx = Take(err);
    if (ctx == nullptr) return futils::Fail(err);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    // Pointers and lengths travel side by side, so an argument needs no terminating zero and may
    // contain one. The views must stay valid until the command returns.
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // A null reply means the connection itself failed, and hiredis does not allow such a context
    // to be used again. It is freed instead of going back to the pool, after its error text has
    // been read.
    if (reply == nullptr) {
      Error e = futils::Fail(ctx->errstr[0] != 0 ? ctx->errstr : "connection lost");
      redisFree(ctx);
      return e;
    }
    Result<Reply> out = Error();
    // An error reply is an answer over a working connection, so the connection still returns to
    // the pool below.
    if (reply->type == REDIS_REPLY_ERROR) {
      out = futils::Fail(std::string(reply->str, reply->len));
    } else {
      out = Convert(reply);
    }
    freeReplyObject(reply);
    Give(ctx);
    return out;
  }

 private:
  redisContext* Take(std::string& err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The connection returned last goes out first, so a command that follows buildClient's ping
      // usually gets the one just checked.
      if (!idle_.empty()) {
        redisContext* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    // Connecting happens outside the lock, so a slow server does not keep other callers from
    // taking or returning connections.
    const timeval tv{kDeadlineSeconds, 0};
    redisContext* ctx = nullptr;
    if (address_.rfind("unix://", 0) == 0) {
      const std::string path = address_.substr(7, address_.find('?') - 7);
      ctx = redisConnectUnixWithTimeout(path.c_str(), tv);
    } else {
      std::string hostport = address_.substr(8, address_.find('?') - 8);
      const auto colon = hostport.rfind(':');
      const int port = std::atoi(hostport.c_str() + colon + 1);
      hostport.resize(colon);
      ctx = redisConnectWithTimeout(hostport.c_str(), port, tv);
    }
    if (ctx == nullptr) {
      err = "cannot allocate connection";
      return nullptr;
    }
    // A failed connect still returns a context, which carries the error text and has to be freed.
    if (ctx->err != 0) {
      err = ctx->errstr;
      redisFree(ctx);
      return nullptr;
    }
    // The timeout given at connect covers only the connecting; this one covers the reads and
    // writes that follow.
    redisSetTimeout(ctx, tv);
    return ctx;
  }

  // Only for connections that still work: whatever is put here is handed out again without a
  // check.
  void Give(redisContext* ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back(ctx);
    } else {
      redisFree(ctx);
    }
  }

  const std::string address_;
  std::mutex mu_;  // guards idle_
  std::vector<redisContext*> idle_;
};

// A memcache client of one server; used only under KvClients().memcache_op_mu.
class MemcacheClient {
 public:
  explicit MemcacheClient(const std::string& address) : m_(memcached_create(nullptr)) {
    // A leading '/' marks a socket path; anything else is split at its last colon into host and
    // port.
    if (!address.empty() && address.front() == '/') {
      memcached_server_add_unix_socket(m_, address.c_str());
    } else {
      const auto colon = address.rfind(':');
      memcached_server_add(m_, address.substr(0, colon).c_str(),
                           static_cast<in_port_t>(std::atoi(address.c_str() + colon + 1)));
    }
    // The connect and poll timeouts are in milliseconds, the receive and send timeouts in
    // microseconds, hence the extra factor: 2000 and 2000000 both mean 2 seconds.
    const uint64_t ms = kDeadlineSeconds * 1000;
    memcached_behavior_set(m_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, ms);
    memcached_behavior_set(m_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, ms);
    memcached_behavior_set(m_, MEMCACHED_BEHAVIOR_RCV_TIMEOUT, ms * 1000);
    memcached_behavior_set(m_, MEMCACHED_BEHAVIOR_SND_TIMEOUT, ms * 1000);
    memcached_behavior_set(m_, MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 0);
  }
  ~MemcacheClient() { memcached_free(m_); }
  MemcacheClient(const MemcacheClient&) = delete;
  MemcacheClient& operator=(const MemcacheClient&) = delete;

  bool Ping() { return memcached_version(m_) == MEMCACHED_SUCCESS; }
  // The handle still belongs to this object; do not free it or keep it beyond the client's life.
  memcached_st* get() { return m_; }
  std::string ErrorText(memcached_return_t rc) { return memcached_strerror(m_, rc); }

 private:
  memcached_st* m_;
};

// The clients, what builds them, the client switch and the reports, in one
// object. Never destroyed: settings are read while the process exits.
struct KvClientSet {
  std::mutex memcache_op_mu;  // taken for every memcache operation, before builder_mu
  std::mutex builder_mu;      // guards the current addresses and client replacement

  std::string resp_current;      // under builder_mu; empty means the unix address
  std::string memcache_current;  // under builder_mu; empty means the unix address
  // Loaded without a lock. The caller's copy keeps a client alive through its command even if
  // another thread replaces it meanwhile.
  std::atomic<std::shared_ptr<RespClient>> resp_client;
  std::unique_ptr<MemcacheClient> memcache_client;  // under memcache_op_mu

  // Only the value 1 selects memcache; any other number means RESP.
  std::atomic<long long> use_memcache_client{0};
  // Counts clients built, including those that then fail to answer; TosyslogGen prints it as
  // cnx[n].
  std::atomic<std::int64_t> connection_counter{0};
  MinuteThrottle attempt_reports;
  MinuteThrottle failure_reports;
};
KvClientSet& KvClients() {
  static auto* s = new KvClientSet();
  return *s;
}
MinuteThrottle& AttemptReports() { return KvClients().attempt_reports; }
MinuteThrottle& FailureReports() { return KvClients().failure_reports; }

// Any reply but an error counts as alive; the text of the answer is not looked at.
bool pingOK(RespClient& client) { return client.Command({"PING"}).has_value(); }

// Returns a client that has just answered a ping, or nullptr when neither address does. The ping
// does not promise that the next command succeeds, so callers still check its result. After a
// nullptr the next call tries both addresses again.
std::shared_ptr<RespClient> buildClient() {
  if (auto c = KvClients().resp_client.load(); c && pingOK(*c)) return c;
  std::lock_guard<std::mutex> lock(KvClients().builder_mu);
  // Asked again under the lock: another thread may have built a client while this one waited, and
  // building a second would throw away its connections.
  if (auto c = KvClients().resp_client.load(); c && pingOK(*c)) return c;
  // The whole client goes, not just the connection that failed, because its other idle connections
  // lead to the same server. Threads still using it hold their own reference.
  KvClients().resp_client.store(nullptr);
  if (KvClients().resp_current.empty()) KvClients().resp_current = RespUnixAddress();

  ++KvClients().connection_counter;
  auto fresh = std::make_shared<RespClient>(KvClients().resp_current);
  // The new client is published only after it has answered, so other threads never load one that
  // was not yet tried.
  if (pingOK(*fresh)) {
    ServerReachable();
    KvClients().resp_client.store(fresh);
    return fresh;
  }
  // Reached only when the first address failed, so a connection made at the first try writes no
  // line here.
  AttemptLog log;
  const bool was_unix = KvClients().resp_current.rfind("unix://", 0) == 0;
  const std::string other = was_unix ? kRespTcpAddress : RespUnixAddress();
  log.Add(was_unix
              ? fmt::format("Unix socket connection failed, attempting TCP fallback: {}", other)
              : fmt::format("TCP connection failed, attempting Unix socket: {}", other));
  ++KvClients().connection_counter;
  fresh = std::make_shared<RespClient>(other);
  if (pingOK(*fresh)) {
    // Remembered only on success. With the socket down and TCP up, this call tries the socket and
    // then TCP, and the next rebuild starts with TCP; when both fail, the old choice stays.
    KvClients().resp_current = other;
    KvClients().resp_client.store(fresh);
    log.Add(fmt::format("Successfully connected using: {}", other));
    log.Succeeded();
    return fresh;
  }
  log.Add("Both Unix socket and TCP connection failed");
  log.Failed();
  return nullptr;
}

// Called with KvClients().memcache_op_mu held.
MemcacheClient* buildMemcacheClient() {
  // The returned pointer is owned by KvClients() and stays good only while the caller holds
  // memcache_op_mu, since a later build may replace the client.
  if (KvClients().memcache_client && KvClients().memcache_client->Ping())
    return KvClients().memcache_client.get();
  // Needed for memcache_current. Taking it second keeps the lock order; the reverse order could
  // deadlock with ResetClientsForTest.
  std::lock_guard<std::mutex> lock(KvClients().builder_mu);
  KvClients().memcache_client.reset();
  if (KvClients().memcache_current.empty()) KvClients().memcache_current = MemcacheUnixAddress();

  ++KvClients().connection_counter;
  KvClients().memcache_client = std::make_unique<MemcacheClient>(KvClients().memcache_current);
  if (KvClients().memcache_client->Ping()) {
    ServerReachable();
    // Unlike the RESP side, a connection made at the first address is reported too, and without
    // going through a throttle.
    TosyslogGen(fmt::format("Memcache client connected to: {} (single keepalive)",
                            KvClients().memcache_current));
    return KvClients().memcache_client.get();
  }
  KvClients().memcache_client.reset();
  AttemptLog log;
  const bool was_unix =
      !KvClients().memcache_current.empty() && KvClients().memcache_current.front() == '/';
  const std::string other = was_unix ? kMemcacheTcpAddress : MemcacheUnixAddress();
  log.Add(was_unix ? fmt::format("Memcache Unix socket failed, attempting TCP fallback: {}", other)
                   : fmt::format("Memcache TCP failed, attempting Unix socket: {}", other));
  ++KvClients().connection_counter;
  KvClients().memcache_client = std::make_unique<MemcacheClient>(other);
  if (KvClients().memcache_client->Ping()) {
    KvClients().memcache_current = other;
    log.Add(fmt::format("Memcache successfully connected using: {} (single keepalive)", other));
    log.Succeeded();
    return KvClients().memcache_client.get();
  }
  // Drops the client that did not answer, so the next call starts anew instead of finding it.
  KvClients().memcache_client.reset();
  log.Add("Both Memcache Unix socket and TCP connection failed");
  log.Failed();
  return nullptr;
}

// Puts the inner text between prefix and suffix, for example "SCAN error: " before "connection
// lost".
Error WrapText(std::string_view prefix, const Error& e, std::string_view suffix = {}) {
  return futils::Wrap(fmt::format("{}{}{}", prefix, e.text(), suffix), e);
}

}  // namespace

// Tells the caller whether to log e. The two texts must match those the functions below return
// when no client can be built, or the throttle no longer applies to them. For these a true answer
// uses up the minute, so log after it; any other error is always to be logged.
bool ReportServerFailure(const futils::Error& e) {
  if (!e.Is("valkey client not available") && !e.Is("memcache client not available")) return true;
  return FailureReports().Due();
}

void SetUseMemCacheClient(long long value) { KvClients().use_memcache_client.store(value); }
// Relaxed order is enough because no other data is published through this flag.
bool UsesMemcache() { return KvClients().use_memcache_client.load(std::memory_order_relaxed) == 1; }

// Runs with builder_mu and memcache_op_mu held in places, so it must take neither; the counter it
// reads is atomic.
void TosyslogGen(std::string_view text) {
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kNotice, "redis-client",
                     fmt::format("cnx[{}]: {}", KvClients().connection_counter.load(), text));
}

// The prefix is always 13 bytes: "CRC:", eight hex digits padded with zeros, and ':'. A value of
// 512 bytes is thus stored as 525, and the reader can rely on fixed offsets.
std::string addIntegrityCheck(std::string_view value) {
  if (value.size() < kIntegrityThreshold) return std::string(value);
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size()));
  return fmt::format("{}{:08x}:{}", "CRC:", static_cast<std::uint32_t>(crc), value);
}

std::string verifyAndStripIntegrity(std::string_view stored, bool& ok) {
  ok = true;
  // No prefix means there is nothing to verify, as with values below the threshold; ok stays true.
  if (stored.size() < 4 || stored.substr(0, 4) != "CRC:") return std::string(stored);
  // Set before the checks, so every early return below reports a failure without doing so itself.
  ok = false;
  // 13 is the full prefix, which an empty payload may follow; this also makes the access to
  // stored[12] valid.
  if (stored.size() < 13) {
    TosyslogGen(fmt::format("Integrity check: malformed prefix in value (len={})", stored.size()));
    return std::string(stored);
  }
  if (stored[12] != ':') {
    TosyslogGen("Integrity check: missing separator after checksum");
    return std::string(stored);
  }
  // The digits fill offsets 4 to 11, the separator is at 12 and the payload starts at 13.
  const std::string_view hex = stored.substr(4, 8);
  const std::string_view rest = stored.substr(13);
  std::uint32_t want = 0;
  for (const char c : hex) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else {
      TosyslogGen(fmt::format("Integrity check: invalid checksum hex: {}", hex));
      return std::string(rest);
    }
    // Each digit shifts the earlier ones up by four bits: "0000001f" ends as 1 * 16 + 15 = 31.
    // Eight digits fill exactly 32 bits, so nothing overflows.
    want = want * 16 + static_cast<std::uint32_t>(digit);
  }
  const auto got = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
  // The payload is returned on a mismatch as well; only ok tells the two results apart.
  if (got != want) {
    TosyslogGen(fmt::format("Integrity check FAILED: stored={:08x} actual={:08x} len={}", want, got,
                            rest.size()));
    return std::string(rest);
  }
  ok = true;
  return std::string(rest);
}

Result<> ValkeySetValue(std::string_view key, std::string_view value,
                        std::chrono::seconds lifetime) {
  const std::string stored = addIntegrityCheck(value);
  if (UsesMemcache()) {
    // Held until the function returns: it covers the client pointer, the operation and the lookup
    // of the error text.
    std::lock_guard<std::mutex> op(KvClients().memcache_op_mu);
    MemcacheClient* c = buildMemcacheClient();
    if (c == nullptr) return futils::Fail("memcache client not available");
    // 0 means no expiry, which a negative lifetime gets too. The memcache protocol takes a number
    // as seconds from now only up to 30 days; kSettingLifetime is well inside that.
    const time_t expiry = lifetime.count() > 0 ? static_cast<time_t>(lifetime.count()) : 0;
    const memcached_return_t rc =
        memcached_set(c->get(), key.data(), key.size(), stored.data(), stored.size(), expiry, 0);
    if (rc != MEMCACHED_SUCCESS) return futils::Fail(c->ErrorText(rc));
    return {};
  }
  auto client = buildClient();
  if (!client) return futils::Fail("valkey client not available");
  Result<Reply> r = Error();
  if (lifetime.count() > 0) {
    // Command receives views, so the digits need a variable that lives through the call.
    const std::string secs = std::to_string(lifetime.count());
    r = client->Command({"SET", key, stored, "EX", secs});
  } else {
    r = client->Command({"SET", key, stored});
  }
  if (!r) return r.error();
  return {};
}

// A missing key is a success with an empty string, the same result as a stored empty value; an
// error means the server could not be asked or gave no usable answer.
Result<std::string> ValkeyGetValue(std::string_view key) {
  std::string raw;
  if (UsesMemcache()) {
    std::lock_guard<std::mutex> op(KvClients().memcache_op_mu);
    MemcacheClient* c = buildMemcacheClient();
    if (c == nullptr) return futils::Fail("memcache client not available");
    size_t len = 0;
    uint32_t flags = 0;
    memcached_return_t rc;
    // libmemcached allocates the value and the caller frees it, so each way out below calls free,
    // which accepts null.
    char* v = memcached_get(c->get(), key.data(), key.size(), &len, &flags, &rc);
    if (rc == MEMCACHED_NOTFOUND) {
      std::free(v);
      return std::string();
    }
    if (rc != MEMCACHED_SUCCESS) {
      std::free(v);
      return WrapText("- ValkeyGetValue [", futils::Fail(c->ErrorText(rc)), "]");
    }
    // A value of length zero may come back as a null pointer with a success code.
    raw.assign(v != nullptr ? v : "", len);
    std::free(v);
  } else {
    auto client = buildClient();
    if (!client) return futils::Fail("valkey client not available");
    Result<Reply> r = client->Command({"GET", key});
    if (!r) return WrapText("- ValkeyGetValue [", r.error(), "]");
    if (r->type == Reply::Type::kNil) return std::string();
    if (r->type != Reply::Type::kString) {
      return futils::Fail("- ValkeyGetValue [reply is not a text]");
    }
    raw = std::move(r->str);
  }
  bool ok = true;
  std::string value = verifyAndStripIntegrity(raw, ok);
  // A failed check is only logged, here with the key that verifyAndStripIntegrity does not know.
  if (!ok) TosyslogGen(fmt::format("ValkeyGetValue: integrity check failed for key={}", key));
  return value;
}

// The protocols differ on an absent key: RESP answers DEL with 0, which is a success here, while
// memcached_delete returns a not-found code, which becomes an error.
Result<> ValkeyDelKey(std::string_view key) {
  if (UsesMemcache()) {
    std::lock_guard<std::mutex> op(KvClients().memcache_op_mu);
    MemcacheClient* c = buildMemcacheClient();
    if (c == nullptr) return futils::Fail("memcache client not available");
    const memcached_return_t rc = memcached_delete(c->get(), key.data(), key.size(), 0);
    if (rc != MEMCACHED_SUCCESS) return futils::Fail(c->ErrorText(rc));
    return {};
  }
  auto client = buildClient();
  if (!client) return futils::Fail("valkey client not available");
  Result<Reply> r = client->Command({"DEL", key});
  if (!r) return r.error();
  return {};
}

// Works over RESP even when memcache is selected. In that mode the whole database is flushed;
// otherwise only keys that begin with "SET:" are deleted, so what SetCache stored under other
// names stays.
Result<> ValkeyResetallKeys() {
  auto client = buildClient();
  TosyslogGen("Reseting all keys");
  if (!client) return futils::Fail("resetallKeys() Error: client is nil");
  if (UsesMemcache()) {
    TosyslogGen("Using FLUSHDB for memcache protocol mode");
    if (auto r = client->Command({"FLUSHDB"}); !r) return WrapText("FLUSHDB error: ", r.error());
    return {};
  }
  std::string cursor = "0";
  // The test comes last because "0" is both the cursor that starts a scan and the one that ends
  // it. A page may be empty while its cursor is not "0", so the number of keys says nothing about
  // the end.
  do {
    Result<Reply> r = client->Command({"SCAN", cursor, "MATCH", "SET:*", "COUNT", "1000"});
    if (!r) return WrapText("SCAN error: ", r.error());
    // A SCAN reply is a pair, the next cursor and an array of keys; the shape is checked before
    // either is read.
    if (r->type != Reply::Type::kArray || r->elements.size() != 2 ||
        r->elements[0].type != Reply::Type::kString) {
      return futils::Fail("unexpected SCAN response");
    }
    cursor = r->elements[0].str;
    for (const Reply& k : r->elements[1].elements) {
      if (k.str.rfind("PHPREDIS", 0) == 0) continue;
      // A key that cannot be deleted is logged and the scan goes on, so the function can succeed
      // with such keys left.
      if (auto d = client->Command({"DEL", k.str}); !d) {
        TosyslogGen(fmt::format("DEL({}) failed: {}", k.str, d.error().text()));
      }
    }
  } while (cursor != "0");
  (void)ValkeySweepAsync();
  return {};
}

// A server that does not know this command answers with an error, which is returned like any
// other; ValkeyResetallKeys ignores it.
Result<> ValkeySweepAsync() {
  auto client = buildClient();
  if (!client) return futils::Fail("SWEEP ASYNC: valkey client not available");
  Result<Reply> r = client->Command({"SWEEP", "ASYNC"});
  if (!r) return WrapText("SWEEP ASYNC: ", r.error());
  std::printf("pogocache sweep async: %s\n", r->str.c_str());
  std::fflush(stdout);
  return {};
}

// Goes through ValkeyGetValue and so follows the protocol switch, whatever its name says. The
// "SET:" prefix has to match memcacheSet and the scan pattern in ValkeyResetallKeys.
Result<std::string> memcacheGet(std::string_view key) {
  const std::string server_key = "SET:" + sanitizeKey(key);
  Result<std::string> r = ValkeyGetValue(server_key);
  if (!r && ReportServerFailure(r.error())) {
    rplog::Error("{} Error getting key: {} {}", futils::GetCalleRuntime(), server_key,
                 r.error().text());
  }
  return r;
}

bool memcacheSet(std::string_view key, std::string_view value) {
  const std::string server_key = "SET:" + sanitizeKey(key);
  if (auto r = ValkeySetValue(server_key, value, kSettingLifetime); !r) {
    if (ReportServerFailure(r.error())) {
      rplog::Error("{} Error setting key: {}", futils::GetCalleRuntime(), r.error().text());
    }
    return false;
  }
  return true;
}

// Unlike memcacheSet, uses the key exactly as given, with no prefix and no sanitizing; GetCache
// reads it back the same way.
bool SetCache(std::string_view key, std::string_view value) {
  if (auto r = ValkeySetValue(key, value, kSettingLifetime); !r) {
    if (ReportServerFailure(r.error())) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    }
    return false;
  }
  return true;
}

Result<std::string> GetCache(std::string_view key) {
  if (auto temp = TempGet(key)) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a temporary
    // entry that holds no string falls through to the server.
    if (const auto* text = std::any_cast<std::string>(&*temp)) return *text;
  }
  Result<std::string> r = ValkeyGetValue(key);
  if (!r) {
    if (ReportServerFailure(r.error())) {
      rplog::Error("{} Error getting key: {} {}", futils::GetCalleRuntime(), key, r.error().text());
    }
    return r.error();
  }
  const std::string_view v = futils::Trim(*r);
  // The stored text "!nil" stands for an empty value, so callers see it as they see a missing key.
  if (v == "!nil") return std::string();
  return std::string(v);
}

// Takes both locks in the usual order. Clearing the addresses makes the next build start with the
// Unix sockets; the protocol switch and the connection counter keep their values.
void ResetClientsForTest() {
  std::lock_guard<std::mutex> op(KvClients().memcache_op_mu);
  std::lock_guard<std::mutex> lock(KvClients().builder_mu);
  KvClients().resp_client.store(nullptr);
  KvClients().memcache_client.reset();
  KvClients().resp_current.clear();
  KvClients().memcache_current.clear();
  ServerReachable();
}

}  // namespace sockets
