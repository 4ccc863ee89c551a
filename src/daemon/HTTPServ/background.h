// The background work of the REST handlers: a route that starts a rebuild,
// a reload or a clean-up hands it to the process's job pool
// (futils::Background) and answers at once. The pool's bound holds: a full
// queue refuses the job (logged and counted there) rather than block the
// handler, a job that throws is logged and the pool goes on, and the
// daemon's orderly stop stops the pool with everything else in it.
//
//   Background("reload", [] { (void)reverseProxyReload(); });
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace HTTPServ {

// Queues `job` under `name` (used in the log lines). False when the pool
// refused it (queue full or stopping) and the job was dropped.
bool Background(std::string name, std::function<void()> job);

// Waits until no job handed over by Background is queued or running; false
// on timeout. The pool's own loops are not waited for. Nothing in the daemon
// waits for background work: this is for tests.
bool WaitBackgroundIdle(std::chrono::milliseconds timeout);

}  // namespace HTTPServ
