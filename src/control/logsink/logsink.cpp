/*
 * Renders rsyslog configuration as text from plain values and asks the appliance's REST service to
 * restart rsyslog. Each builder checks its values before formatting them, because they land inside
 * quoted parameters or directive lines, where a stray quote or newline would change the
 * configuration. A refused local file or socket block becomes one comment line, while a refused
 * remote target comes back as an error for the caller to handle. Besides answering text,
 * buildRemote creates the spool directory that its action names.
 */
#include "control/logsink/logsink.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/jobpool.h"
#include "core/futils/root.h"
#include "core/futils/rsyslogtext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/httpclient/rest.h"

namespace logsink {

namespace {

constexpr std::string_view kDefaultMode = "0700";
constexpr std::int64_t kDefaultIOBuffer = 128;
constexpr std::int64_t kDefaultDiskQueueMb = 500;
// Shared by the local and the remote actions. The marks rise from 2000 through 8000 and 9000 to
// the size of 10000, so discarding can set in before the queue is full.
constexpr std::string_view kQueueLimits =
    "queue.size=\"10000\" queue.discardMark=\"9000\" queue.highWaterMark=\"8000\" "
    "queue.lowWaterMark=\"2000\"";

using futils::Join;

// A file mode as rsyslog reads it: three octal digits, optionally after a 0.
bool IsMode(std::string_view mode) {
  // Only a four-character text loses a leading 0: "0750" is checked as "750", while "1750" keeps
  // its four characters and fails the length test.
  if (mode.size() == 4 && mode.front() == '0') mode.remove_prefix(1);
  if (mode.size() != 3) return false;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

// An empty mode takes the default silently, a malformed one such as "u+rw" with a warning. `item`
// and `file` serve only that warning.
std::string ModeOrDefault(std::string_view mode, std::string_view item, const std::string& file) {
  if (mode.empty()) return std::string(kDefaultMode);
  if (IsMode(mode)) return std::string(mode);
  rplog::Warn("{} {} of {} is not a file mode, {} used", futils::GetCalleRuntime(), item, file,
              kDefaultMode);
  return std::string(kDefaultMode);
}

std::string OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string zmd5(std::string_view text) { return futils::Md5String(text); }

std::string BuildLocalFilelog(const FileLogSpec& spec) {
  // Has to come first: further down the path goes unescaped into the quoted File parameter and
  // into the warnings about mode, buffer and template.
  if (auto ok = futils::CheckRsyslogPath(spec.File); !ok) {
    rplog::Warn("{} omfile action for {:?} left out: {}", futils::GetCalleRuntime(),
                futils::CommentSafe(spec.File), ok.error().text());
    return "#\tomfile action left out: file " + futils::CommentSafe(ok.error().text());
  }
  std::int64_t buffer = spec.IOBufferSize;
  // Zero means unset and is replaced without a warning; a negative size is logged before it is
  // replaced. So 64 gives "64k", while 0 and -5 both give "128k".
  if (buffer == 0) buffer = kDefaultIOBuffer;
  if (buffer < 0) {
    rplog::Warn("{} ioBufferSize {} of {} is negative, {} used", futils::GetCalleRuntime(), buffer,
                spec.File, kDefaultIOBuffer);
    buffer = kDefaultIOBuffer;
  }
  std::vector<std::string> items;
  items.push_back("\taction(type=\"omfile\"");
  items.push_back(fmt::format("dirCreateMode=\"{}\"",
                              ModeOrDefault(spec.DirCreateMode, "dirCreateMode", spec.File)));
  items.push_back(fmt::format("FileCreateMode=\"{}\"",
                              ModeOrDefault(spec.FileCreateMode, "FileCreateMode", spec.File)));
  items.push_back(fmt::format("File=\"{}\"", spec.File));
  items.push_back(fmt::format("ioBufferSize=\"{}k\"", buffer));
  // A name of up to three characters counts as none and is dropped silently; a longer one that
  // fails the name check is dropped with a warning. The action stays valid either way, without a
  // template parameter.
  if (spec.Template.size() > 3) {
    if (futils::IsRsyslogName(spec.Template)) {
      items.push_back(fmt::format("template=\"{}\"", spec.Template));
    } else {
      rplog::Warn("{} template {:?} of {} is not a template name, left out",
                  futils::GetCalleRuntime(), futils::CommentSafe(spec.Template), spec.File);
    }
  }
  items.push_back(fmt::format("flushOnTXEnd=\"{}\"", OnOff(spec.FlushOnTXEnd)));
  items.push_back(fmt::format("asyncWriting=\"{}\"", OnOff(spec.AsyncWriting)));
  items.push_back("queue.type=\"LinkedList\"");
  items.push_back(std::string(kQueueLimits));
  items.push_back(")");
  // Joining with single blanks keeps the action on one line and puts a blank before the closing
  // parenthesis.
  return Join(items, " ");
}

std::string ToUnixSyslog(std::string_view program, std::string_view socket,
                         std::string_view template_name, std::string_view queue_file) {
  // Holds the first reason found, as the checks form one else-if chain; still empty after it, all
  // four values passed.
  std::string bad;
  if (!futils::IsRsyslogName(program)) {
    bad = "program is not a program name";
  } else if (auto ok = futils::CheckRsyslogPath(socket); !ok) {
    bad = "socket " + ok.error().text();
  } else if (!futils::IsRsyslogName(template_name)) {
    bad = "template is not a template name";
  } else if (!futils::IsRsyslogName(queue_file)) {
    bad = "queue file is not a file name";
  }
  if (!bad.empty()) {
    rplog::Warn("{} forwarding of {:?} to {:?} left out: {}", futils::GetCalleRuntime(),
                futils::CommentSafe(program), futils::CommentSafe(socket), bad);
    return "#\tomuxsock forwarding left out: " + bad;
  }
  // The order matters: legacy directives apply to the action that follows them, so they precede
  // the :omuxsock: line, and "& stop" must come right after it because it continues that selector.
  const std::vector<std::string> lines = {
      fmt::format("$OMUxSockSocket {}", socket),
      fmt::format("$OMUxSockDefaultTemplate {}", template_name),
      "$ActionQueueType              LinkedList",
      fmt::format("$ActionQueueFileName          {}", queue_file),
      "$ActionQueueSize              10000",
      "$ActionQueueDiscardMark       9000",
      "$ActionQueueHighWaterMark     8000",
      "$ActionQueueLowWaterMark      2000",
      "$ActionQueueMaxDiskSpace      10M",
      "$ActionQueueSaveOnShutdown    on",
      "$ActionResumeRetryCount       -1",
      "",
      fmt::format(":programname, isequal, \"{}\" :omuxsock:", program),
      "& stop",
  };
  return Join(lines, "\n");
}

futils::Result<> CheckRemote(const RemoteSyslogConf& target) {
  if (!futils::IsHostName(target.server) && !futils::IsAddressLiteral(target.server)) {
    return futils::Fail("server is not a host name or an address");
  }
  if (target.proto != "udp" && target.proto != "tcp") {
    return futils::Fail("proto is not udp or tcp");
  }
  if (target.port < 1 || target.port > 65535) {
    return futils::Fail("port is not a number from 1 to 65535");
  }
  // Shorter names pass unchecked because buildRemote ignores them under the same length test. The
  // two conditions must stay alike, or an unchecked name could reach the template.
  if (target.myhostname.size() > 3 && !futils::IsHostName(target.myhostname)) {
    return futils::Fail("myhostname is not a host name");
  }
  if (target.queueSizeMb < 0) return futils::Fail("queue_size_mb is negative");
  return {};
}

futils::Result<std::string> buildRemote(const RemoteSyslogConf& target) {
  if (auto ok = CheckRemote(target); !ok) return ok.error();
  // Negative limits were refused above, so 0 becomes "500M" and 20 becomes "20M".
  const std::int64_t disk_mb = target.queueSizeMb == 0 ? kDefaultDiskQueueMb : target.queueSizeMb;

  std::string template_name;
  std::string template_line;
  // The rule id in the template name keeps several rules apart in one configuration. The host name
  // stands between % properties, which is why a % inside it must have been refused before.
  if (target.myhostname.size() > 3) {
    template_name = fmt::format("omfwd-tpl-{}", target.ID);
    template_line = fmt::format(
        "template(name=\"{}\" type=\"string\" "
        "string=\"<%PRI%>%TIMESTAMP% {} %syslogtag:1:32%%msg:::sp-if-no-1st-sp%%msg%\")",
        template_name, target.myhostname);
  }

  // Reached only after CheckRemote has passed, so a refused target leaves no directory behind.
  const std::string spool = futils::Root(kSpoolDir) + "/" + std::to_string(target.ID);
  futils::CreateDir(spool);

  // Stable across builds: a name that changed would make every build a new
  // file, restart rsyslog and strand the old disk queue.
  const std::string queue_file =
      fmt::format("{}-{}", target.ID,
                  zmd5(fmt::format("{}.{}.{}.{}.{}.{}.{}", target.ID, target.ID, target.server,
                                   target.proto, target.port, target.logtype, target.myhostname)));

  std::vector<std::string> lines;
  // The selector makes the action take every message. Other log types get the bare action, which
  // applies to whatever reaches the place where the text is put.
  if (target.logtype == "all") lines.push_back("*.*");
  lines.push_back(fmt::format("\taction(name=\"rule-{}\"", target.ID));
  lines.push_back("\ttype=\"omfwd\"");
  // The host name the target presents is in the template: without it the
  // template would be defined and never used.
  lines.push_back(template_name.empty() ? std::string()
                                        : fmt::format("\ttemplate=\"{}\"", template_name));
  lines.push_back("\tqueue.type=\"linkedlist\"");
  // The hashed fields leave out ssl and the disk limit, so changing only those keeps the queue
  // name.
  lines.push_back(fmt::format("\tqueue.filename=\"{}\"", queue_file));
  lines.push_back("\t" + std::string(kQueueLimits));
  lines.push_back(fmt::format("\tqueue.maxDiskSpace=\"{}M\"", disk_mb));
  lines.push_back("\taction.resumeRetryCount=\"-1\"");
  lines.push_back("\taction.reportSuspension=\"on\"");
  lines.push_back("\tqueue.saveOnShutdown=\"on\"");
  lines.push_back(fmt::format("\tqueue.spoolDirectory=\"{}\"", spool));
  lines.push_back(fmt::format("\ttarget=\"{}\"", target.server));
  lines.push_back(fmt::format("\tport=\"{}\"", target.port));
  // TLS runs over TCP, so ssl 1 overrides a stored "udp".
  lines.push_back(fmt::format("\tprotocol=\"{}\"", target.ssl == 1 ? "tcp" : target.proto));
  if (target.ssl == 1) {
    // Anonymous TLS: the collectors often have self-signed certificates.
    lines.push_back(
        "\tStreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"anon\" "
        "StreamDriver.PermitExpiredCerts=\"on\"");
  }
  lines.push_back("\t)");
  // Without a template the text begins with an empty line.
  return template_line + "\n" + Join(lines, "\n");
}

void Restart() {
  if (auto r = httpclient::RestAPIUnix("/syslog/restart"); !r) {
    rplog::Error("{} Restart failed: {}", futils::GetCalleRuntime(), r.error().text());
  }
}

// The job captures nothing, so it depends on no object of the caller.
void RestartInBackground() {
  (void)futils::Background().Post("logsink.Restart", [] { Restart(); });
}

}  // namespace logsink
