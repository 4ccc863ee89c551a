// The background work of the REST handlers: a route that starts a rebuild,
// a reload or a clean-up hands it here and answers at once. A few worker
// threads serve one bounded queue; a full queue drops the job (logged and
// counted) rather than block the handler. A job that throws is logged and
// the worker goes on: nothing a job does can stop the daemon.
//
//   Background("reload", [] { (void)reverseProxyReload(); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace HTTPServ {

inline constexpr int kBackgroundWorkers = 4;
inline constexpr std::size_t kBackgroundQueue = 256;

// Queues `job` under `name` (used in the log lines). False when the queue
// was full or the runner stopped, and the job dropped.
bool Background(std::string name, std::function<void()> job);

// Jobs dropped because the queue was full or the runner stopped, since the
// start.
std::uint64_t BackgroundDropped();

// Waits until no job is queued or running; false on timeout. Nothing in
// the daemon waits for background work: this is for tests.
bool WaitBackgroundIdle(std::chrono::milliseconds timeout);

// The daemon's orderly stop: drops the jobs not started (logged), refuses
// later ones, waits at most `bound` for those running and joins the
// workers. False (the jobs still running logged) when some outlast the
// bound; they end with the process.
bool StopBackground(std::chrono::milliseconds bound);

}  // namespace HTTPServ
