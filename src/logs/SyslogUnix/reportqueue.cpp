/*
 * Passes audit reports to a bounded pool of parser threads, each with its own database handle.
 * Offer queues a job and wakes the pool; WorkOne takes one job, connects if its thread has no
 * handle yet, and gives both to the parser. The road makes its pool on first need in
 * EnsureReports, while ReportFigures only reads one that exists.
 */
#include "logs/SyslogUnix/reportqueue.h"

#include <pthread.h>

#include <exception>
#include <mutex>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/road.h"

namespace SyslogUnix {
namespace internal {

ReportPool::ReportPool(std::size_t capacity, int workers, Connect connect, Parse parse)
    : queue_(capacity),
      connect_(std::move(connect)),
      parse_(std::move(parse)),
      workers_({.name = "modsec-report", .max = workers, .keep = 0, .depth = 1},
               futils::ElasticPool::PerThread{[this] {
                 // Shared, so that copies of the returned function keep to one Worker, with one
                 // index and one handle.
                 auto me = std::make_shared<Worker>();
                 me->index = next_index_.fetch_add(1);
                 return std::function<bool()>([this, me] { return WorkOne(*me); });
               }},
               [this] { return queue_.Size(); }) {}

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

bool ReportPool::WorkOne(Worker& me) {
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
        // The job is used up without being parsed or counted as processed. The handle stays null,
        // so the next job tries to connect again.
        return true;
      }
      db = std::move(*got);
    }
    parse_(db, job.filepath, job.header);
    processed_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index, e.what());
    // The handle may be in an unknown state after a throw; the next job connects afresh.
    db.reset();
  } catch (...) {
    rplog::Error("{} modSecReportWorker[{}] panic: {}", futils::GetCalleRuntime(), index,
                 "unknown exception");
    db.reset();
  }
  return true;
}

ReportPool* ProcessReportPool() { return Hold()->Reports(); }

ReportPool& Road::EnsureReports() {
  // The acquire load in Reports pairs with the release store below, so a pointer seen here without
  // the lock leads to a fully built pool.
  if (ReportPool* pool = Reports()) return *pool;
  std::lock_guard lock(reports_mu_);
  // Checked again under the lock: two callers may both have seen null above, and only the first
  // may build.
  if (!reports_owner_) {
    reports_owner_ =
        std::make_unique<ReportPool>(kModSecQueueCap, kModSecWorkers, &apostgres::SQLConnect,
                                     &ModSecurityParser::ParseModSecurityReport);
    reports_.store(reports_owner_.get(), std::memory_order_release);
    rplog::Info("{} Started {} ModSecurity report workers (queue size: {})",
                futils::GetCalleRuntime(), kModSecWorkers, kModSecQueueCap);
  }
  return *reports_owner_;
}

ModSecQueueFigures ReportFigures(const Road& road) {
  const ReportPool* pool = road.Reports();
  if (pool == nullptr) return {};
  return {pool->QueueLen(), pool->Processed(), pool->Dropped()};
}

}  // namespace internal

void initModSecReportWorkers() { (void)internal::Hold()->EnsureReports(); }

ModSecQueueFigures ModSecQueueState() { return internal::ReportFigures(*internal::Hold()); }

}  // namespace SyslogUnix
