// Inside the audit road: the report queue and its workers. The road keeps
// one pool (kModSecQueueCap jobs, kModSecWorkers workers, the read-write
// PostgreSQL pool and the report parser) for its life; tests build small
// ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/boundedqueue.h"
#include "core/futils/elasticpool.h"
#include "core/futils/result.h"
#include "storage/apostgres/apostgres.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace SyslogUnix::internal {

// One audit report to parse.
struct modSecReportJob {
  std::string filepath;
  ModSecurityParser::MoSecHeader header;
};

class ReportPool {
 public:
  using Connect = std::function<futils::Result<apostgres::HandlePtr>()>;
  using Parse = std::function<void(apostgres::HandlePtr, const std::string&,
                                   const ModSecurityParser::MoSecHeader&)>;

  // Runs up to `workers` threads, numbered from 0 as they start, on a queue
  // of `capacity` jobs: as many as the jobs waiting need, none while the
  // queue is empty.
  ReportPool(std::size_t capacity, int workers, Connect connect, Parse parse);
  // Wakes the workers, lets them finish the queued jobs and joins them.
  ~ReportPool();
  ReportPool(const ReportPool&) = delete;
  ReportPool& operator=(const ReportPool&) = delete;

  // Never waits: a full queue drops the job, counts it and warns at the
  // 1st, 101st, ... drop.
  void Offer(modSecReportJob job);

  int QueueLen() const { return static_cast<int>(queue_.Size()); }
  std::int64_t Processed() const { return processed_.load(); }
  std::int64_t Dropped() const { return dropped_.load(); }

 private:
  // What each thread of the pool keeps until it ends.
  struct Worker {
    int index = 0;  // numbered as the threads start
    apostgres::HandlePtr db;
  };
  // Parses one queued report; false when none waits.
  bool WorkOne(Worker& me);

  futils::BoundedQueue<modSecReportJob> queue_;
  std::atomic<std::int64_t> processed_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<int> next_index_{0};
  Connect connect_;
  Parse parse_;
  futils::ElasticPool workers_;  // last: stopped before the rest goes
};

// What the index pattern reads from one audit line: the job (its report
// path as the line names it, not yet checked) and the log line's facts.
struct AuditLine {
  modSecReportJob job;
  std::string method;
  std::string target;  // without " HTTP/1.1" and " HTTP/1.0"
  int status = 0;
};
// nullopt when the pattern does not match.
std::optional<AuditLine> MatchAuditLine(std::string_view text);

// The live road's pool; nullptr before initModSecReportWorkers.
ReportPool* ProcessReportPool();

}  // namespace SyslogUnix::internal
