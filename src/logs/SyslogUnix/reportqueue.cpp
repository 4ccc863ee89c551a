#include "logs/SyslogUnix/reportqueue.h"

#include <pthread.h>

#include <exception>
#include <mutex>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "logs/SyslogUnix/audit.h"

namespace SyslogUnix {
namespace internal {
namespace {

std::atomic<ReportPool*> g_pool{nullptr};
std::once_flag g_pool_once;

}  // namespace

ReportPool::ReportPool(std::size_t capacity, int workers, Connect connect, Parse parse)
    : queue_(capacity),
      connect_(std::move(connect)),
      parse_(std::move(parse)),
      workers_(
          {.name = "modsec-report", .max = workers, .keep = 0, .depth = 1},
          [this] { return WorkOne(); }, [this] { return queue_.Size(); }) {}

ReportPool::~ReportPool() { workers_.Stop(); }

void ReportPool::Offer(modSecReportJob job) {
  if (queue_.TryPush(std::move(job))) {
    workers_.Notify();
    return;
  }
  const auto total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total % 100 != 1) return;
  rplog::Warn("{} ModSecurity report queue full; dropped {} total (latest: {})",
              futils::GetCalleRuntime(), total, job.filepath);
}

bool ReportPool::WorkOne() {
  // Each thread of the pool keeps its number and its database handle until
  // it ends; a thread serves one pool only.
  struct Mine {
    const ReportPool* pool = nullptr;
    int index = 0;
    apostgres::HandlePtr db;
  };
  thread_local Mine me;
  if (me.pool != this) me = Mine{this, next_index_.fetch_add(1), nullptr};
  const int index = me.index;
  apostgres::HandlePtr& db = me.db;
  modSecReportJob job;
  if (!queue_.TryPop(job)) return false;
  try {
    if (!db) {
      auto got = connect_();
      if (!got) {
        rplog::Error("{} modSecReportWorker[{}] DB connect failed: {} [{}]",
                     futils::GetCalleRuntime(), index, got.error().text(), job.filepath);
        return true;
      }
      db = std::move(*got);
    }
    parse_(db, job.filepath, job.header);
    processed_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index, e.what());
    db.reset();
  } catch (...) {
    rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index,
                 "unknown exception");
    db.reset();
  }
  return true;
}

ReportPool* ProcessReportPool() { return g_pool.load(std::memory_order_acquire); }

}  // namespace internal

void initModSecReportWorkers() {
  std::call_once(internal::g_pool_once, [] {
    // Never destroyed: the workers run until the process ends.
    internal::g_pool.store(
        new internal::ReportPool(kModSecQueueCap, kModSecWorkers, &apostgres::SQLConnect,
                                 &ModSecurityParser::ParseModSecurityReport),
        std::memory_order_release);
    rplog::Info("{} Started {} ModSecurity report workers (queue size: {})",
                futils::GetCalleRuntime(), kModSecWorkers, kModSecQueueCap);
  });
}

ModSecQueueFigures ModSecQueueState() {
  const internal::ReportPool* pool = internal::ProcessReportPool();
  if (pool == nullptr) return {};
  return {pool->QueueLen(), pool->Processed(), pool->Dropped()};
}

}  // namespace SyslogUnix
