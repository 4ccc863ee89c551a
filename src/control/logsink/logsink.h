// rsyslog configuration texts for the daemon's log routes (a local file, a
// program's lines to a unix socket, remote collectors) and the table of
// remote targets that the web console fills. The builders return text only:
// each caller writes it to its own file under /etc/rsyslog.d and calls
// Restart when the file changed. They may run from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace logsink {

// The remote targets: table `rules` of this file in the database directory.
inline constexpr std::string_view kRulesDatabase = "syslogrules.db";
// Disk queues of the remote targets go below here, one directory a rule.
inline constexpr std::string_view kSpoolDir = "/home/zelmar/syslog/spool";

// An omfile action.
struct FileLogSpec {
  std::string DirCreateMode;      // "0700" when empty
  std::string FileCreateMode;     // "0700" when empty
  std::string File;               // absolute path, already under futils::Root
  std::string Template;           // used only when longer than 3 characters
  std::int64_t IOBufferSize = 0;  // KiB, 128 when 0
  bool FlushOnTXEnd = false;
  bool AsyncWriting = false;
};

// One remote collector.
struct RemoteSyslogConf {
  std::int64_t ssl = 0;  // 1: TLS
  std::int64_t ID = 0;   // rule id
  std::string server;
  std::string proto;  // "udp" or "tcp"
  std::int64_t port = 0;
  std::string myhostname;  // host name to present; used when longer than 3 characters
  std::int64_t queueSize = 0;
  std::int64_t queueSizeMb = 0;  // disk queue limit, 500 when 0
  std::string logtype;
};

// One line: the omfile action of `spec`, e.g.
//   \taction(type="omfile" dirCreateMode="0700" FileCreateMode="0700"
//   File="/var/log/waf-update.log" ioBufferSize="128k" flushOnTXEnd="off" ...)
// A file name that cannot stand in rsyslog text gives a comment line instead
// (and a warning); a bad mode, template or buffer size falls back to the
// default with a warning.
std::string BuildLocalFilelog(const FileLogSpec& spec);

// The legacy block that sends the lines of `program` to the unix socket
// `socket` with `template_name`, queued in `queue_file`, and stops them
// there. A value that fails its check gives a comment line instead.
std::string ToUnixSyslog(std::string_view program, std::string_view socket,
                         std::string_view template_name, std::string_view queue_file);

// The forwarding actions of every enabled rule of `log_type` ("squid" when
// empty), led for "all" by the log sink client's own target when that is on.
// Rows that fail the checks of CheckRemote are left out with a comment and a
// warning. Never fails: an unreadable database gives fewer actions. The
// same rules give the same text at any time. `second` is not used.
std::string BuildRemoteSyslogs(std::string_view log_type, std::string_view second = {});

// What a target must be before it reaches rsyslog text: `server` a host name
// or an address literal, `proto` "udp" or "tcp", `port` 1 to 65535,
// `myhostname` (when used) a host name, `queueSizeMb` not negative.
[[nodiscard]] futils::Result<> CheckRemote(const RemoteSyslogConf& target);

// The template line (or the empty text), a newline and the forwarding action
// of one target; makes the rule's spool directory. Fails with the text of
// CheckRemote for a target that must not reach rsyslog text.
[[nodiscard]] futils::Result<std::string> buildRemote(const RemoteSyslogConf& target);

// Asks the appliance's REST service to restart rsyslog ("/syslog/restart");
// a failure is logged and the new file takes effect at the next restart.
void Restart();
// Restart on the background pool: for the writers of a rule file, which do
// not wait for rsyslog.
void RestartInBackground();

// Lower-case hexadecimal MD5 of the text.
std::string zmd5(std::string_view text);

}  // namespace logsink
