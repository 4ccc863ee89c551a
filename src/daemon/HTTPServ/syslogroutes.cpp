/*
 * Starts the log receiver's reload as a background task and answers at once, while the diagnostics
 * are built as JSON during the request.
 */
#include "daemon/HTTPServ/syslogroutes.h"

#include <exception>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "logs/SyslogUnix/SyslogUnix.h"

namespace HTTPServ {

void restReloadSyslog(Context& ctx) {
  (void)Background("syslog reload", [] {
    rplog::Info("{} Reloading internal syslog service...", futils::GetCalleRuntime());
    SyslogUnix::Reload();
  });
  OutTrue(ctx);
}

void restSyslogDiagnostics(Context& ctx) {
  std::string json;
  try {
    // A std::exception from collecting or from formatting becomes a false reply with its text.
    json = SyslogUnix::DiagnosticsJSON(SyslogUnix::Diagnostics());
  } catch (const std::exception& e) {
    OutFalse(ctx, e.what());
    return;
  }
  WriteJSON(ctx, json);
}

}  // namespace HTTPServ
