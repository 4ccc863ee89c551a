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
    : queue_(capacity), connect_(std::move(connect)), parse_(std::move(parse)) {
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this, i] { Worker(i); });
}

ReportPool::~ReportPool() {
  stop_ = true;
  ready_.release(static_cast<std::ptrdiff_t>(workers_.size()));
  workers_.clear();
}

void ReportPool::Offer(modSecReportJob job) {
  if (queue_.TryPush(std::move(job))) {
    ready_.release();
    return;
  }
  const auto total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total % 100 != 1) return;
  rplog::Warn("{} ModSecurity report queue full; dropped {} total (latest: {})",
              futils::GetCalleRuntime(), total, job.filepath);
}

void ReportPool::Worker(int index) {
  pthread_setname_np(pthread_self(), "modsec-report");
  apostgres::HandlePtr db;
  modSecReportJob job;
  for (;;) {
    ready_.acquire();
    if (!queue_.TryPop(job)) {
      // Only the stop releases without a job.
      if (stop_) return;
      continue;
    }
    try {
      if (!db) {
        auto got = connect_();
        if (!got) {
          rplog::Error("{} modSecReportWorker[{}] DB connect failed: {} [{}]",
                       futils::GetCalleRuntime(), index, got.error().text(), job.filepath);
          continue;
        }
        db = std::move(*got);
      }
      parse_(db, job.filepath, job.header);
      processed_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index,
                   e.what());
      db.reset();
    } catch (...) {
      rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index,
                   "unknown exception");
      db.reset();
    }
  }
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
