/*
 * Generates an rsyslog configuration for the ModSecurity audit log and installs it, restarting
 * rsyslog only if the file on disk changed. The text is composed first, and an empty result ends
 * the run with the old file untouched. The tag and the template name are shared constants, because
 * the input, the template and the forwarding rule find each other through them.
 */
#include "waf/Rsyslogs/Rsyslogs.h"

#include <fmt/format.h>

#include "control/logsink/logsink.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/rsyslogtext.h"
#include "core/log/log.h"
#include "storage/notifs/notifs.h"

namespace Rsyslogs {

namespace {

constexpr std::string_view kTemplate = "ModSecSyslogQueueAuditTPL";
constexpr std::string_view kProgram = "ModSecAudit";
// The daemon's syslog socket (SyslogUnix lies above this area).
constexpr std::string_view kDaemonSocket = "/run/nginx/syslog.sock";

}  // namespace

std::string ModSecurityRsyslogText() {
  const std::string audit_log = futils::Root(kAuditLog);
  if (auto ok = futils::CheckRsyslogPath(audit_log); !ok) {
    rplog::Warn("{} audit log {:?} cannot stand in rsyslog text: {}", futils::GetCalleRuntime(),
                audit_log, ok.error().text());
    return {};
  }
  const std::string forward = logsink::ToUnixSyslog(kProgram, futils::Root(kDaemonSocket),
                                                    kTemplate, "ModSecSyslogQueueAudit");
  // ToUnixSyslog leaves a refused value out as a comment line.
  if (forward.starts_with("#")) return {};
  return fmt::format(
      "# ModSecurity parse file\n"
      "input(type=\"imfile\" file=\"{}\" Tag=\"{}\" reopenOnTruncate=\"on\")\n"
      "\n"
      "template(name=\"{}\" type=\"string\" string=\"<%PRI%>%TIMESTAMP% ModSecAuditSys "
      "%syslogtag:1:32%%msg:::sp-if-no-1st-sp%%msg%\")\n"
      "{}\n",
      audit_log, kProgram, kTemplate, forward);
}

void ModSecurityRsyslog() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(kConfPath);
  const std::string text = ModSecurityRsyslogText();
  if (text.empty()) return;
  const std::string before = futils::FileExists(path) ? futils::MD5File(path) : std::string();
  if (auto ok = futils::FilePutContents(path, text); !ok) {
    rplog::Error("{} {} {}", tag, path, ok.error().text());
  }
  // Both digests come from the file on disk, so rewriting identical text causes neither a
  // notification nor a restart. For a new file the earlier digest is empty.
  if (futils::MD5File(path) == before) return;
  rplog::Info("{} {} [UPDATED]", tag, path);
  notifs::SquidAdminMysql(1, "Modified syslog target to Zelmar reverse-proxy service", "", "", 0);
  logsink::Restart();
}

}  // namespace Rsyslogs
