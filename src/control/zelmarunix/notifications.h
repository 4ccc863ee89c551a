// The notification writer of the service status builder and its watchdog:
// rows in the same table and queue files as notifs::SquidAdminMysql, but
// the subject and severity go in as given, the footer is the status
// builder's own and the appliance is not asked to send anything on.
// Any thread; each call opens its own database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "storage/dbpool/handle.h"

namespace zelmarunix {

// Stores the notification with the content followed by the footer; a
// database that cannot be used leaves a queue file. An empty `function`
// stores the name of the function that called this one. 1 when the row was
// stored, else 0.
int squidAdminMysql(int severity, std::string_view subject, std::string_view content,
                    std::string_view function, std::int64_t line,
                    futils::SourceLocation caller = futils::SourceLocation::current());

// The queue file of notifs::squidAdminMysqlQueue; 1 when it was written.
int squidAdminMysqlQueue(int severity, std::string_view subject, std::string_view content,
                         std::string_view function, std::int64_t line);

// A handle of its own (not pooled) on "/home/zelmar/SQLITE/system_events.db".
[[nodiscard]] futils::Result<std::shared_ptr<dbpool::Handle>> SQLiteConnectNotifs();

// "1 days, 2 hours, 3 minutes"; empty when the uptime cannot be read.
std::string getUptimeReadable();

// The qualified name of the function at `caller` ("zelmarunix::BuildIni"),
// "unknown" when it is not known; see notifs::GetFunctionName.
std::string getFunctionName(futils::SourceLocation caller = futils::SourceLocation::current());

}  // namespace zelmarunix
