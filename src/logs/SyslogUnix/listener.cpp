#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/futils/boundedqueue.h"
#include "core/futils/caller.h"
#include "core/futils/calmwatch.h"
#include "core/futils/elasticpool.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/CrowdSec/CrowdSec.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/accessroad.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/consumers.h"
#include "logs/SyslogUnix/errorlines.h"
#include "logs/SyslogUnix/internal.h"
#include "logs/SyslogUnix/road.h"
#include "logs/SyslogUnix/state.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace SyslogUnix {

namespace {

using internal::job;
using internal::ReceiveArea;
using internal::Road;
using internal::Scratch;
using JobQueue = futils::BoundedQueue<job>;

constexpr std::string_view kAccessJsonMarker = "nginxaccess: {";
constexpr std::string_view kErrorMarker = "nginxerror:";
constexpr std::string_view kAuditMarker = "ModSecAuditSys";

// Threads reading the socket.
constexpr int kReaders = 2;
// The longest nap of a reader between reads of a stream, and the shortest
// worth taking (a wait for the next datagram costs less then). Each wake-up
// costs more than reading a few dozen datagrams: at 25,000 records a second
// the road took a sixth less processor time with 2 ms than with 1 ms.
constexpr auto kReaderNap = std::chrono::microseconds(2000);
constexpr auto kShortestNap = std::chrono::microseconds(40);
// A nap is cut to the time an eighth of the socket's places take to fill,
// so that the machine can stop for a few milliseconds during one, and the
// senders burst after it, without filling the socket; but not below this
// while a quarter takes longer: shorter naps make short reads and more
// wake-ups of the workers, who fell behind for them at 200,000 a second.
constexpr auto kLeastCutNap = std::chrono::microseconds(600);
// Datagrams taken by one recvmmsg call.
constexpr unsigned kBatch = 64;
// Asked for the socket's receive buffer; the kernel may give less.
constexpr int kReceiveBuffer = 32 << 20;
// A drop warning for the 1st, 101st, 201st ... drop only.
bool WarnNow(std::int64_t total) { return total % 100 == 1; }

using UidSet = boost::unordered_flat_set<uid_t>;

// Reads the allow-list setting: user names or numeric uids.
std::shared_ptr<const UidSet> LoadAllowedUsers() {
  std::string setting = sockets::GET_INFO_STR(kAllowedUsersSetting);
  if (futils::Trim(setting).empty()) setting = kDefaultAllowedUsers;
  auto set = std::make_shared<UidSet>();
  for (char& c : setting) {
    if (c == ',' || c == ';' || c == '\t' || c == '\n') c = ' ';
  }
  std::size_t pos = 0;
  while (pos < setting.size()) {
    const std::size_t end = std::min(setting.find(' ', pos), setting.size());
    const std::string name = setting.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
      set->insert(static_cast<uid_t>(std::stoul(name)));
      continue;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr) {
      set->insert(found->pw_uid);
    } else if (name != "syslog" || setting != kDefaultAllowedUsers) {
      rplog::Warn("{} {}: no user \"{}\" on this system", futils::GetCalleRuntime(),
                  kAllowedUsersSetting, name);
    }
  }
  return set;
}

using State = Road::State;

// The record consumers, then the writer and the WAF report workers; once
// for each road.
void StartRoad(Road& road) {
  if (road.consumers_started) return;
  road.consumers_started = true;
  StartConsumers();
  NginxLogging::InitLogWriter();
  road.EnsureReports();
}

using internal::Block;
static_assert(kMaxDatagram <= Block::kBytes);

// A block whose last job, once done, gives it back to the road's spares
// (or frees it when they are full).
std::shared_ptr<Block> Share(Road& road, std::unique_ptr<Block> block) {
  return std::shared_ptr<Block>(block.release(), [&road](Block* b) {
    std::unique_ptr<Block> back(b);
    back->used = 0;
    (void)road.spare_blocks.TryPush(std::move(back));
  });
}

// A copy of `len` bytes at `data` in the reader's `open` block, which a
// spare or a new block replaces when the copy does not fit.
std::string_view CopyIn(Road& road, std::shared_ptr<Block>& open, const char* data,
                        std::size_t len) {
  if (!open || Block::kBytes - open->used < len) {
    std::unique_ptr<Block> next;
    if (!road.spare_blocks.TryPop(next)) next = std::make_unique<Block>();
    open = Share(road, std::move(next));
  }
  char* at = open->data() + open->used;
  std::memcpy(at, data, len);
  open->used += len;
  return {at, len};
}

// Jobs a worker takes from the queue in one go.
constexpr std::size_t kTakeAtOnce = 64;
// Jobs waiting per running worker before one more starts: a thread costs
// more than a few short jobs, and more threads than cores only wait.
constexpr std::size_t kDepthPerWorker = 8;
// Below the readers: when the cores are short, the readers still move a
// burst from the socket, whose places are few, into the job queue while the
// workers catch up.
constexpr int kWorkerNice = 5;
// The road runs above the machine's ordinary work, as its writer does
// within the process; where the processors are shared between sessions
// first, sixteen busy sessions otherwise left the whole daemon a
// seventeenth of them, less than the road needs at 25,000 records a second.
constexpr int kRoadSessionNice = -5;
// A worker that found nothing for this long ends (one stays).
constexpr auto kWorkerIdle = std::chrono::seconds(10);

// Runs up to kTakeAtOnce queued jobs in the worker of `scratch`; false
// when there was none.
bool WorkSome(Road& road, JobQueue& queue, Scratch& scratch) {
  // While the writer is behind the workers wait for it: the job queue then
  // fills and the readers leave the datagrams in the socket, so that
  // nothing taken from it is lost further down the road.
  NginxLogging::WaitWhileBehind();
  const ConsumerBatch batch(scratch.batches);
  // The records' lines reach the writer's queue a run at a time: eight
  // workers claiming its places one by one contended for them.
  const NginxLogging::EntryBatch lines(NginxLogging::EntryBatch::kWaitForRoom);
  job& j = scratch.taken;
  std::size_t done = 0;
  while (done < kTakeAtOnce && queue.TryPop(j)) {
    ++done;
    try {
      internal::Process(road, scratch, j.data);
    } catch (const std::exception& e) {
      rplog::Error("{} panic in processMessage (worker {}): {}", futils::GetCalleRuntime(),
                   scratch.index, e.what());
    } catch (...) {
      rplog::Error("{} panic in processMessage (worker {}): {}", futils::GetCalleRuntime(),
                   scratch.index, "unknown exception");
    }
    j.block.reset();
  }
  return done > 0;
}

std::string SenderName(const sockaddr_un& addr, socklen_t len) {
  const auto offset = offsetof(sockaddr_un, sun_path);
  if (len <= offset) return {};
  std::size_t n = len - offset;
  if (addr.sun_path[0] == '\0') {
    // Abstract name: shown with a leading "@".
    return "@" + std::string(addr.sun_path + 1, n - 1);
  }
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

const ucred* Credentials(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      return reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
  }
  return nullptr;
}

// The receive slots of one recvmmsg call, reused for every batch.
struct Slots {
  // Not filled in advance: the pages of a slot are touched only by the
  // datagrams it receives, a few KB each, not 64 KB.
  ReceiveArea data{kBatch * kMaxDatagram};
  std::vector<sockaddr_un> names = std::vector<sockaddr_un>(kBatch);
  std::vector<char> control = std::vector<char>(kBatch * CMSG_SPACE(sizeof(ucred)));
  std::vector<iovec> iov = std::vector<iovec>(kBatch);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kBatch);

  Slots() { Reset(kBatch); }

  // Makes the first `used` slots ready for the next call again.
  void Reset(unsigned used) {
    for (unsigned i = 0; i < used; ++i) {
      iov[i] = {data.data() + i * kMaxDatagram, kMaxDatagram};
      msghdr& h = msgs[i].msg_hdr;
      h = {};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof(sockaddr_un);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control.data() + i * CMSG_SPACE(sizeof(ucred));
      h.msg_controllen = CMSG_SPACE(sizeof(ucred));
      msgs[i].msg_len = 0;
    }
  }
};

void Refuse(Road& road, const ucred* cred, const std::string& sender, std::size_t len) {
  const auto total = road.counters.refused.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!WarnNow(total)) return;
  rplog::Warn(
      "{} datagram from uid {} (pid {}) refused: not in {}; refused {} total (latest: {}B from {})",
      futils::GetCalleRuntime(), cred ? static_cast<std::int64_t>(cred->uid) : -1,
      cred ? static_cast<std::int64_t>(cred->pid) : -1, kAllowedUsersSetting, total, len, sender);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The job queue's places that the readers may still fill. A reader claims
// places before it reads and reads no more datagrams than it claimed, so
// that every datagram it takes has its place: while none is free the
// datagrams stay in the socket, which then refuses the senders, instead of
// being taken only to be dropped. Places a read left empty are given back
// once its jobs are queued.
class JobPlaces {
 public:
  explicit JobPlaces(const JobQueue& queue) : queue_(queue) {}

  // Up to `want` places; 0 while none is free.
  std::size_t Claim(std::size_t want) {
    std::size_t held = held_.load();
    while (true) {
      // Read after `held`: the jobs of a reader that gave its places back
      // since are in the queue's count by now.
      const std::size_t used = queue_.Size() + held;
      if (used >= queue_.Capacity()) return 0;
      const std::size_t n = std::min(want, queue_.Capacity() - used);
      if (held_.compare_exchange_weak(held, held + n)) return n;
    }
  }
  void GiveBack(std::size_t n) { held_.fetch_sub(n); }

 private:
  const JobQueue& queue_;
  std::atomic<std::size_t> held_{0};  // claimed and not yet given back
};

// How long a reader waits before it looks for a free place again.
constexpr auto kRoomNap = std::chrono::microseconds(200);

// A reader gives back what the last burst left once it has run calm for
// futils::kCalmSpell: by then the workers of the burst have ended
// (kWorkerIdle). A shorter spell let a burst after a lull fault the given
// pages in again at its start, and at 100,000 records a second the socket
// filled meanwhile. Its wait in the socket ends after kLongestWait, so that
// a quiet reader still looks at the time now and then.
constexpr auto kLongestWait = futils::kCalmSpell / 8;

// After a burst, memory comes back to what the idle road needs: the pages
// the burst filled in the reader's slots go, so do the spare blocks, and
// the allocator returns the pages that the burst's texts, freed in many
// threads, left in its arenas. Once a quiet spell after a burst.
void GiveBackIdleMemory(Road& road, Slots& slots) {
  slots.data.Release();
  std::unique_ptr<Block> spare;
  while (road.spare_blocks.TryPop(spare)) spare.reset();
  ::malloc_trim(0);
}

// Queues every job of `jobs` and empties it. Their places were claimed, so
// a push comes up short only for the moment a worker that took a job has
// not yet freed its place.
void PushAll(JobQueue& queue, std::vector<job>& jobs) {
  while (!jobs.empty()) {
    const std::size_t taken = queue.TryPushMany(jobs);
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!jobs.empty()) std::this_thread::yield();
  }
}

void ReaderLoop(Road& road, int fd, unsigned room, JobQueue& queue, JobPlaces& places,
                futils::ElasticPool& workers, internal::ReadTurn& turn,
                std::atomic<std::uint64_t>& taken) {
  pthread_setname_np(pthread_self(), "syslog-reader");
  auto slots = std::make_unique<Slots>();
  // A batch's jobs go to the queue together: one claim of its places.
  std::vector<job> jobs;
  jobs.reserve(kBatch);
  std::shared_ptr<Block> open;  // the block the next copies go to
  unsigned used = 0;            // slots filled by the last call
  bool wait = false;            // the next read waits in the socket for a datagram
  bool busy = false;            // a read since the last nap or wait found datagrams
  // Datagrams both readers took, when this one last napped or waited: the
  // nap follows the stream's rate, not this reader's share of it, or the
  // reader that took less napped long, and both left the socket unread
  // for longer than its places last when the senders burst.
  std::uint64_t taken_then = 0;
  auto stretch = std::chrono::steady_clock::now();  // when that was
  std::int64_t mine = 0;                            // this reader's turn
  futils::CalmWatch calm;
  while (true) {
    slots->Reset(used);
    used = 0;
    // A wait in the socket needs no turn (the read before it gave the turn
    // up): the socket wakes one waiting reader for a datagram.
    if (!wait) {
      if (const std::int64_t until_late = turn.Take(mine, NowNs()); until_late > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(until_late));
        if (road.stop.load(std::memory_order_relaxed)) break;
        continue;
      }
    }
    const std::size_t claimed = places.Claim(kBatch);
    if (claimed == 0) {
      // The workers are behind: the socket keeps what comes meanwhile.
      turn.Release(mine);
      wait = false;
      if (road.stop.load(std::memory_order_relaxed)) break;
      road.counters.held_back_us.fetch_add(kRoomNap.count(), std::memory_order_relaxed);
      std::this_thread::sleep_for(kRoomNap);
      continue;
    }
    // The flags of a wait take the first datagram when it comes and those
    // queued behind it.
    const bool waited = wait;
    const int n = recvmmsg(fd, slots->msgs.data(), static_cast<unsigned>(claimed),
                           waited ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    wait = false;
    if (n <= 0) places.GiveBack(claimed);
    // Stop shuts the socket down: every read then returns at once. What a
    // read took before that still goes to the workers, who finish it.
    const bool stopping = road.stop.load(std::memory_order_relaxed);
    if (stopping && n <= 0) break;
    if (n <= 0) {
      const int err = errno;
      // Another reader may read while this one naps or waits.
      turn.Release(mine);
      const bool empty = n < 0 && (err == EAGAIN || err == EWOULDBLOCK);
      const auto now = std::chrono::steady_clock::now();
      if (empty && calm.Due(now)) GiveBackIdleMemory(road, *slots);
      if (empty && waited) {
        // Nothing came for kLongestWait.
        wait = true;
        continue;
      }
      if (empty) {
        // The socket is empty. After a read that found datagrams a nap
        // lets a batch gather for the next read: a wake-up (a switch of
        // threads, dear on a virtual machine) costs more than the reading,
        // and a wait would wake for every datagram or two. The nap lasts
        // while an eighth of the socket's places fill at the rate both
        // readers just took datagrams (see kLeastCutNap), at most
        // kReaderNap; where the places are too few for a nap worth taking,
        // the reader waits for the next datagram.
        const double us = std::chrono::duration<double, std::micro>(now - stretch).count();
        const std::uint64_t taken_now = taken.load(std::memory_order_relaxed);
        const auto got = static_cast<double>(taken_now - taken_then);
        const bool was_busy = busy;
        stretch = now;
        taken_then = taken_now;
        busy = false;
        if (was_busy && got > 0) {
          const double quarter = room / 4.0 * std::max(us, 1.0) / got;
          const double nap_us = std::min<double>(
              kReaderNap.count(),
              std::max(quarter / 2, std::min<double>(quarter, kLeastCutNap.count())));
          if (nap_us >= kShortestNap.count()) {
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(nap_us)));
            continue;
          }
        }
        wait = true;
        continue;
      }
      if (n == 0 || err == EINTR) continue;
      rplog::Debug("Read error: {}", std::strerror(err));
      // A broken socket would spin: retry at a calm pace.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A short read found the socket all but empty: the turn is given up,
    // and at paced rates each reader reads when its own nap ends.
    if (static_cast<std::size_t>(n) < claimed) turn.Release(mine);
    busy = true;
    calm.Count(static_cast<std::uint64_t>(n), std::chrono::steady_clock::now());
    taken.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    used = static_cast<unsigned>(n);
    const auto allowed = road.allowed.load();
    for (int i = 0; i < n; ++i) {
      msghdr& h = slots->msgs[i].msg_hdr;
      const std::size_t len = std::min<std::size_t>(slots->msgs[i].msg_len, kMaxDatagram);
      std::string sender = SenderName(slots->names[i], h.msg_namelen);
      const ucred* cred = Credentials(h);
      if (cred == nullptr || !allowed || !allowed->contains(cred->uid)) {
        Refuse(road, cred, sender, len);
        continue;
      }
      if (h.msg_flags & MSG_TRUNC) {
        const auto total = road.counters.truncated.fetch_add(1, std::memory_order_relaxed) + 1;
        if (WarnNow(total)) {
          rplog::Warn("{} datagram longer than {} bytes from {} cut; cut {} total",
                      futils::GetCalleRuntime(), kMaxDatagram, sender, total);
        }
      }
      const std::string_view copy =
          CopyIn(road, open, static_cast<const char*>(slots->iov[i].iov_base), len);
      jobs.push_back({std::move(sender), copy, open});
    }
    const bool queued = !jobs.empty();
    PushAll(queue, jobs);
    places.GiveBack(claimed);
    // One wake-up per batch, not per datagram.
    if (queued) workers.Notify();
    if (stopping) break;
  }
}

// Notified under the lock: once idle, Stop may destroy the road as soon as
// it has the lock.
void SetLifeState(Road& road, State s) {
  std::lock_guard lock(road.life_mu);
  road.state = s;
  road.life_cv.notify_all();
}

// Datagrams a socket holds before it refuses the senders: the system's
// setting, read (never changed) when the socket is made.
unsigned SocketRoom() {
  unsigned room = 10;  // Linux's own default
  if (FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re")) {
    if (std::fscanf(f, "%u", &room) != 1 || room < 1) room = 10;
    std::fclose(f);
  }
  return room;
}

// Binds the socket, sender credentials on before the first datagram can
// arrive; -1 (logged) on failure.
int BindSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    rplog::Error("{} ListenUnixgram error: socket: {}", futils::GetCalleRuntime(),
                 std::strerror(errno));
    return -1;
  }
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // A reader's wait ends now and then, to give back idle memory.
  const timeval quiet{std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count(), 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof(quiet));
  // The forced form passes the system limit when we may; else the limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof(kReceiveBuffer)) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    rplog::Error("{} ListenUnixgram error: listen unixgram {}: bind: {}", futils::GetCalleRuntime(),
                 path, "invalid argument");
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    rplog::Error("{} ListenUnixgram error: listen unixgram {}: bind: {}", futils::GetCalleRuntime(),
                 path, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace internal {

void Start(AuditRoad audit_road) {
  // The live road; one that Stop retired meanwhile is not started again.
  std::shared_ptr<Road> held = Hold();
  while (true) {
    {
      std::lock_guard lock(held->life_mu);
      if (!held->retired) {
        if (held->state != State::kIdle) {
          rplog::Warn("{} syslog listener already running", futils::GetCalleRuntime());
          return;
        }
        held->state = State::kStarting;
        held->stop = false;
        held->audit_road.store(audit_road, std::memory_order_relaxed);
        break;
      }
    }
    std::this_thread::yield();  // until Stop has taken it off
    held = Hold();
  }
  Road& road = *held;
  const std::string path = futils::Root(kSocketPath);
  ::unlink(path.c_str());

  road.tables.SetSwitches(sockets::GET_INFO_INT("EnableCrowdSec"),
                          sockets::GET_INFO_BOOL("EnableFileBeat"));
  road.tables.SetCrowdSecSites(CrowdSec::Sites(false));
  road.allowed.store(LoadAllowedUsers());
  HostToID::SetCache();

  futils::CreateDir(futils::Root("/var/log/nginx/realtime"));
  futils::CreateDir(futils::Root("/var/log/nginx/response_times"));
  futils::CreateDir(futils::Root("/run/nginx"));
  futils::ChownFolder(futils::Root("/run/nginx"), "nginx", "nginx");

  int latency_count = 0;
  if (road.tables.LoadLatencyEventsOnce(&loadLatencyEvents, &latency_count)) {
    rplog::Info("{} Monitoring {} sites for latency...", futils::GetCalleRuntime(), latency_count);
  }

  StartRoad(road);
  futils::AdjustSessionPriority(kRoadSessionNice);

  // From here the live road keeps it until Stop, which waits for the idle
  // state, retires it.
  held.reset();

  const int fd = BindSocket(path);
  if (fd < 0) {
    SetLifeState(road, State::kIdle);
    return;
  }
  if (chmod(path.c_str(), 0666) != 0) {
    rplog::Error("{} Failed to chmod socket: {}", futils::GetCalleRuntime(), std::strerror(errno));
  }

  std::int64_t workers = sockets::GET_INFO_INT("SyslogMaxWorkers");
  std::int64_t queue_size = sockets::GET_INFO_INT("SyslogQueueSize");
  if (workers < 1) workers = kDefaultWorkers;
  if (queue_size < 1) queue_size = kDefaultQueueSize;
  rplog::Info("{} Listening on {} (0666) with worker pool ({} workers, queue size {})",
              futils::GetCalleRuntime(), path, workers, queue_size);

  JobQueue queue(static_cast<std::size_t>(queue_size));
  JobPlaces places(queue);
  // As many workers as the jobs waiting need, up to the setting and to the
  // cores: the road's work never waits (every hand-over is an offer), so a
  // worker beyond the cores only adds switches, and under a short supply
  // of processor time new threads would only take more of it. Each keeps
  // its buffers in a scratch of its own, numbered for the panic message.
  const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  futils::ElasticPool pool({.name = "syslog-worker",
                            .max = static_cast<int>(std::min(workers, cores)),
                            .keep = 1,
                            .depth = kDepthPerWorker,
                            .idle_end = kWorkerIdle,
                            .nice = kWorkerNice},
                           futils::ElasticPool::PerThread{[&road, &queue] {
                             auto scratch = std::make_shared<Scratch>();
                             scratch->index =
                                 road.next_worker.fetch_add(1, std::memory_order_relaxed);
                             return std::function<bool()>([&road, &queue, scratch] {
                               return WorkSome(road, queue, *scratch);
                             });
                           }},
                           [&queue] { return queue.Size(); });

  const unsigned room = SocketRoom();
  {
    std::lock_guard lock(road.life_mu);
    road.socket_fd = fd;
  }
  SetLifeState(road, State::kListening);
  {
    // More than one reader: while the machine pre-empts one, another
    // empties the socket, whose places fill in a few milliseconds at full
    // rate (in far less where the system gives it only a few).
    internal::ReadTurn turn;
    std::atomic<std::uint64_t> taken{0};
    std::vector<std::jthread> more_readers;
    for (int i = 1; i < kReaders; ++i) {
      more_readers.emplace_back(
          [&] { ReaderLoop(road, fd, room, queue, places, pool, turn, taken); });
    }
    ReaderLoop(road, fd, room, queue, places, pool, turn, taken);
  }

  // Orderly stop: no new datagram, the queued ones are finished, then the
  // log writer writes out what they produced.
  {
    std::lock_guard lock(road.life_mu);
    road.socket_fd = -1;
  }
  close(fd);
  ::unlink(path.c_str());
  pool.Stop();
  (void)NginxLogging::FlushLogWriter();
  rplog::Info("{} syslog listener stopped", futils::GetCalleRuntime());
  SetLifeState(road, State::kIdle);
}

void Process(Road& road, Scratch& scratch, std::string_view data) {
  if (data.find(kAccessJsonMarker) != std::string_view::npos) {
    Counters& counters = road.counters;
    std::int64_t zero = 0;
    if (counters.first_event.load(std::memory_order_relaxed) == 0) {
      counters.first_event.compare_exchange_strong(zero, futils::TimeStamp());
    }
    counters.nginx_events.fetch_add(1, std::memory_order_relaxed);
    ParseAccess(road, scratch, data);
    return;
  }
  if (data.find(kErrorMarker) != std::string_view::npos) {
    ParseError(road, data);
    return;
  }
  if (data.find(kAuditMarker) != std::string_view::npos) {
    if (const AuditRoad own = road.audit_road.load(std::memory_order_relaxed)) {
      own(data);
      return;
    }
    ParseAudit(road, data);
    return;
  }
  if (const auto skipped = road.unknown_lines.Take()) {
    const std::string tag = futils::GetCalleRuntime();
    if (*skipped > 0) {
      rplog::Warn("{} SYSLOG-UNKNOWN: {} more datagrams of no known kind not logged", tag,
                  *skipped);
    }
    rplog::Warn("{} SYSLOG-UNKNOWN [{}]", tag, data);
  }
}

}  // namespace internal

void Start() { internal::Start(nullptr); }

void Stop() {
  const auto road = internal::Current();
  if (!road) return;
  {
    std::unique_lock lock(road->life_mu);
    if (road->state != State::kIdle) {
      road->stop = true;
      // Starting: the wake-up comes once the socket is there.
      road->life_cv.wait(lock, [&] {
        if (road->state == State::kIdle) return true;
        // Wakes every reader waiting in the socket; no datagram is taken after.
        if (road->socket_fd >= 0) (void)::shutdown(road->socket_fd, SHUT_RD);
        return false;
      });
    }
    road->retired = true;
  }
  internal::Retire(road);
}

bool Listening() {
  const auto road = internal::Current();
  if (!road) return false;
  std::lock_guard lock(road->life_mu);
  return road->state == State::kListening;
}

void processMessage(std::string_view /*sender*/, std::string_view data) {
  const auto road = internal::Hold();
  internal::Process(*road, internal::ForeignScratch(road), data);
}

void Reload() {
  rplog::Info("{} Reloading syslog internal service..", futils::GetCalleRuntime());
  const auto road = internal::Hold();
  internal::Tables& tables = road->tables;
  tables.SetSwitches(sockets::GET_INFO_INT("EnableCrowdSec"),
                     sockets::GET_INFO_BOOL("EnableFileBeat"));
  road->allowed.store(LoadAllowedUsers());
  HostToID::SetCache();
  tables.SetCrowdSecSites(CrowdSec::Sites(false));
  tables.SetLatencyEvents(loadLatencyEvents());
  rplog::Info("{} Reloading done.. Monitoring {} sites for latency {} CrowdSec site...",
              futils::GetCalleRuntime(), tables.LatencySitesCount(), tables.CrowdSecSitesCount());
}

std::map<std::int64_t, std::int64_t> loadLatencyEvents() {
  std::map<std::int64_t, std::int64_t> out;
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return out;
  }
  constexpr const char* kQuery = "SELECT serviceid,zvalue FROM service_parameters WHERE zkey=?";
  auto failed = [&](const futils::Error& e) {
    rplog::Error("{}: {} Error {}", futils::GetCalleRuntime(), kQuery, e.text());
    return std::map<std::int64_t, std::int64_t>();
  };
  auto st = dbpool::Query(**db, kQuery, "LatencyEvents");
  if (!st) return failed(st.error());
  // A row that cannot be read is reported and skipped; a value that cannot
  // be read counts as 0.
  const std::string tag = futils::GetCalleRuntime();
  auto read = dbpool::ForEachRow(
      *st, tag,
      [&](dbpool::Statement& row) {
        auto id = row.StrictInt64(0);
        if (!id) return dbpool::LogScanError(tag, id.error().text());
        if (*id == 0) return;
        auto value = row.StrictInt64(1);
        if (!value) dbpool::LogScanError(tag, value.error().text());
        out[*id] = value ? *value : 0;
      },
      dbpool::QueryErrors::kEveryStep, failed);
  if (!read) return {};
  return out;
}

}  // namespace SyslogUnix
