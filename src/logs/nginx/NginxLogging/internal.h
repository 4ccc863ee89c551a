// The writer's inner steps, for its own tests: the timers' passes run by
// hand and a pause of the writer thread so the queue can be filled.
#pragma once

namespace NginxLogging {

// The 30-second pass: closes every file moved, deleted or truncated by
// another program.
void checkAndCloseRotatedWriters();

// The 300-second pass: closes every file not written for ten minutes
// (by futils::Now()).
void closeIdleWriters();

// While paused the writer thread takes nothing from the queue.
void PauseWriterForTest(bool paused);

// Off: files opened from now on get no inotify watch and are tested for
// rotation by time, as when the watch limit is reached.
void WatchFilesForTest(bool on);

}  // namespace NginxLogging
