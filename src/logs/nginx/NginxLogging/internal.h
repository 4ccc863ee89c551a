// The writer's inner steps, for its own tests: the timers' passes run by
// hand and a pause of the writer thread so the queue can be filled.
#pragma once

#include <chrono>

namespace NginxLogging {

// The 30-second pass: closes every file moved, deleted or truncated by
// another program.
void checkAndCloseRotatedWriters();

// The 300-second pass: closes every file not written for ten minutes
// (by futils::Now()).
void closeIdleWriters();

// While paused the writer thread takes nothing from the queue.
void PauseWriterForTest(bool paused);

// While held the release thread frees no written text, as when it is short
// of processor time; WriterWaitsForReleaseForTest answers whether the
// writer has stopped taking entries for it.
void HoldReleaseForTest(bool held);
bool WriterWaitsForReleaseForTest();

// While held the files let go of stay open, as when closing the last handle
// of a large deleted file takes seconds.
void HoldClosesForTest(bool held);

// Waits (at most `limit`) until the writer thread has taken every entry
// queued before the call into its buffers and sleeps for want of more, so
// that the next entry is its first after an idle spell. Unlike
// FlushLogWriter it writes nothing out. False when the limit passed first.
bool WaitWriterIdleForTest(std::chrono::milliseconds limit);

// Off: files opened from now on get no inotify watch and are tested for
// rotation by time, as when the watch limit is reached.
void WatchFilesForTest(bool on);

}  // namespace NginxLogging
