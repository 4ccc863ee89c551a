/*
 * Limits which addresses the web server's account may connect to and which may reach the web
 * ports, with two ipsets and the iptables rules that name them. Status compares the settings with
 * IsActive and calls Start or Stop. Start fills the sets before it adds the rules, since a rule
 * cannot name a set that does not exist; Stop removes the rules first and the sets after. The
 * rules are found again by chain name and comment, and the setting NGINX_FW_STOPPED carries the
 * outcome from one pass to the next.
 */
#include "threats/NginxFW/NginxFW.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>

#include "control/logsink/logsink.h"
#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/execargv.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/dnsclient/resolver.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"
#include "storage/notifs/notifs.h"
#include "threats/MyNets/MyNets.h"

namespace NginxFW {
namespace {

constexpr const char* kStartProgress = "nginxfw.start.progress";
constexpr const char* kStopProgress = "nginxfw.stop.progress";
constexpr const char* kBuildProgress = "wordpress.firewall.progress";
// firewallDeleteRules finds the rules by this text. A change here must be made in its pattern too,
// or the rules stay behind on a stop.
constexpr const char* kComment = "-m comment --comment \"fw-nginx\"";
// The owner match works on packets made on this machine, so it stands in OUTPUT rules only; the
// INPUT rules go by port and set.
constexpr const char* kOwner = "-m owner --uid-owner www-data";
constexpr const char* kWebPorts = "--match multiport --dports 80,443";
// The limit holds for one name, so a list with many dead host names can take this long for each of
// them.
constexpr auto kResolveLimit = std::chrono::seconds(5);
constexpr auto kFireholLimit = std::chrono::minutes(30);

// Keeps two status passes from building the same script and rules at once.
std::mutex g_pass_mu;

std::string Ipset() { return futils::FindProgram("ipset"); }
std::string Iptables() { return futils::FindProgram("iptables"); }

std::string ErrorText(const futils::ExecResult& r) { return r.error ? r.error->text() : ""; }

// Class A and B wide networks ("/8", "/12", or wider still) are never
// allowed as a whole: ipset adds every member, and they would fill the set.
// The prefix length is read from the network, so "/08" or "/9" is no way
// around it.
bool TooWide(std::string_view net) {
  constexpr int kWidest = 12;
  const auto slash = net.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view length = futils::Trim(net.substr(slash + 1));
  int prefix = -1;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
  return ec == std::errc() && end == length.data() + length.size() && prefix <= kWidest;
}

// The sets are IPv4: the first IPv4 address of a name, empty when none.
std::string FirstIPv4(const std::string& host) {
  // A failed lookup and a name with IPv6 addresses only both end in the empty text, on which the
  // callers skip the host.
  auto ips = dnsclient::LookupIP(host, std::chrono::steady_clock::now() + kResolveLimit);
  if (!ips) return {};
  for (const auto& ip : *ips) {
    if (ip.find(':') == std::string::npos) return ip;
  }
  return {};
}

// One restore script in the making.
struct Script {
  std::string text;
  // Counts the add lines for the log. The create line goes in through Line and is not counted.
  int added = 0;
  void Line(const std::string& line) {
    text += line;
    text += '\n';
  }
  void Add(const std::string& line) {
    Line(line);
    ++added;
  }
};

// Only the daemon reads the script, and it holds the administrator's lists:
// created anew, owner-only, never through a link.
futils::Result<> WriteScript(const std::string& path, const std::string& text,
                             const std::string& tag) {
  // The old file must go first, as O_EXCL refuses a path that exists, and both sets write their
  // script to the same path in turn.
  futils::DeleteFile(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    rplog::Error("{} Error creating file {}: {}", tag, path, why);
    return futils::Fail(fmt::format("{} Error creating file {}: {}", tag, path, why));
  }
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so the loop goes on from `done`; a call interrupted by a
  // signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync stands first so that it runs even after a failed write. Either failure becomes an error,
  // on which Restore returns before ipset sees a script cut short.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) return futils::Fail(fmt::format("{} Error writing file {}", tag, path));
  return {};
}

// An entry of the administrator's lists or of the trusted networks that may
// go into a set line; logs why not.
bool Usable(const std::string& entry, const std::string& tag) {
  if (TooWide(entry)) return false;
  if (entry.find(':') != std::string::npos) {
    rplog::Warn("{} {:?} is IPv6, the set takes IPv4 only: skipped", tag, entry);
    return false;
  }
  return true;
}

// Reads the rows of `query` from "wordpress.db" (opened by SQLite itself,
// read only, outside the pool: another program's database). `row` gets the
// address and the port (0 when the query has none).
futils::Result<> ReadWordpress(const char* query, bool with_port, const std::string& tag,
                               const std::function<void(const std::string&, std::int64_t)>& row) {
  const std::string path = futils::Root(kWordpressDB);
  // No database means no list rows, not a failure: the sets are still built without them.
  if (!futils::FileExists(path)) return {};
  sqlite3* db = nullptr;
  if (const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      rc != SQLITE_OK) {
    // SQLite may leave a handle even when the open fails. It holds the message and must be closed,
    // so the message is copied before the close.
    const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    rplog::Error("{} {}", tag, why);
    return futils::Fail(why);
  }
  // Waits up to five seconds for a lock held by the other program instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    rplog::Error("{}:{} {}", tag, query, why);
    return futils::Fail(fmt::format("{}:{} {}", tag, query, why));
  }
  futils::Result<> result;
  // Rows reach the callback as they are read, so a late failure leaves part of the list in the
  // caller's script. Both callers return on the error before Restore, and the set keeps its old
  // entries.
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      const std::string why = sqlite3_errmsg(db);
      rplog::Error("{}: Error while scanning row {}", tag, why);
      result = futils::Fail(fmt::format("{}:{} {}", tag, query, why));
      break;
    }
    // SQLite would hand out a NULL port as 0 and a NULL address as no text, so a NULL ends the
    // read with an error instead.
    if (sqlite3_column_type(st, 0) == SQLITE_NULL ||
        (with_port && sqlite3_column_type(st, 1) == SQLITE_NULL)) {
      const std::string why = "converting NULL is unsupported";
      rplog::Error("{}: Error while scanning row {}", tag, why);
      result = futils::Fail(fmt::format("{}:{} {}", tag, query, why));
      break;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    row(text ? text : "", with_port ? sqlite3_column_int64(st, 1) : 0);
  }
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}

// Adds a list row: an address, network or range as it is, a host name by
// its first IPv4 address.
void AddListed(const std::string& address, const std::string& tag,
               const std::function<void(const std::string&)>& add) {
  // An entry that is valid but refused by Usable ends here and is not tried as a host name.
  if (ipclass::IsValidIPorCDIRorRange(address)) {
    if (Usable(address, tag)) add(address);
    return;
  }
  // The set holds the address the name has at this moment; a later change in DNS shows only when
  // the set is built again.
  const std::string ip = FirstIPv4(address);
  if (ip.empty()) {
    rplog::Debug("{} SKIP {}, no resolved...", tag, address);
    return;
  }
  // FirstIPv4 gives a single address with neither colon nor slash, so Usable would have nothing to
  // refuse.
  add(ip);
}

// Replaces the content of a set with the script. The flush takes out entries that have left the
// lists, as a restore only adds. It comes after the write, so a script that cannot be written
// leaves the old entries in place. With flush_logged false, failures of the flush and of the
// restore are not logged here; the restore's failure still goes back to the caller.
futils::Result<> Restore(const std::string& set, const std::string& path, Script& script,
                         const std::string& tag, bool flush_logged) {
  if (auto w = WriteScript(path, script.text, tag); !w) return w;
  const std::string ipset = Ipset();
  const bool exists = set == "nginxfww" ? ifNginxFWWFound() : ifNginxFWIFound();
  if (exists) {
    const auto f = futils::ExecuteShell(fmt::format("{} flush {}", ipset, set));
    if (!f.ok() && flush_logged) {
      rplog::Error("{} Error flushing ipset: {} Output: {}", tag, ErrorText(f), f.output);
    }
  }
  // With "-!" ipset passes over an entry that is already in the set, such as a host that is both
  // built in and listed, instead of stopping there.
  const auto r =
      futils::ExecuteShell(fmt::format("{} restore -! < {}", ipset, futils::ShellQuote(path)));
  if (!r.ok()) {
    if (flush_logged) rplog::Error("{} {}", tag, r.output);
    return futils::Fail(fmt::format("{} Error restoring file {}: {}", tag, path, r.output));
  }
  rplog::Debug("{} Added {} records Compilation Output {}", tag, script.added, r.output);
  return {};
}

// The caller waits for the build, up to the limit. A failure is only logged at debug level, since
// FirewallBuild looks for the set again afterwards and goes by that.
void RunFirehol(const std::string& tag) {
  futils::RunSpec spec;
  spec.argv = {futils::ResolveProgram(futils::Root(kFireholProgram)), "--build"};
  spec.timeout = kFireholLimit;
  const auto out = futils::RunProcess(spec);
  if (!out.ok()) rplog::Debug("{} {} --build: {}", tag, spec.argv[0], out.output);
}

}  // namespace

// Gathers the names that createIPSet opens on ports 80 and 443: up to two words of the theme
// setting, the fixed API host and the host part of the IP info setting. They are returned
// unresolved, and an empty setting adds nothing.
std::vector<std::string> UpdateHosts() {
  std::vector<std::string> hosts;
  std::istringstream theme(sockets::GET_INFO_STR(kThemeHostsKey));
  for (std::string h; theme >> h && hosts.size() < 2;) hosts.push_back(h);
  hosts.emplace_back(kWordpressAPIHost);
  std::string info = sockets::GET_INFO_STR(kIPInfoHostKey);
  if (!info.empty()) {
    // Cuts the port off: "[2001:db8::1]:443" gives "2001:db8::1" and "api.example:8080" gives
    // "api.example". A bare IPv6 address has more than one colon and stays whole.
    if (info.front() == '[') {
      info = info.substr(
          1, info.find(']') == std::string::npos ? std::string::npos : info.find(']') - 1);
    } else if (std::count(info.begin(), info.end(), ':') == 1) {
      info = info.substr(0, info.find(':'));
    }
    if (!info.empty()) hosts.push_back(info);
  }
  return hosts;
}

// The exit status alone decides, so an ipset call that fails for another reason also reads as not
// found.
bool ifNginxFWWFound() { return futils::ExecArgv({Ipset(), "list", "nginxfww"}).ok(); }
bool ifNginxFWIFound() { return futils::ExecArgv({Ipset(), "list", "nginxfwi"}).ok(); }

bool ifCyberCrimeIPFound() {
  // "-n" prints the set names without their members, which keeps the output short however full the
  // sets are.
  const auto r = futils::ExecuteShell(Ipset() + " list -n");
  if (!r.ok()) {
    rplog::Error("{} Error executing ipset: {}", futils::GetCalleRuntime(), r.output);
    return false;
  }
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (futils::Trim(line).starts_with("CyberCrimeIP")) return true;
  }
  return false;
}

// Builds the set of address and port pairs that www-data may connect to. Fixed entries, resolved
// hosts, trusted networks and list rows are collected in one script, which Restore loads at the
// end, so an error while reading the list leaves the present set untouched.
futils::Result<> createIPSet() {
  const std::string tag = futils::GetCalleRuntime();
  Script s;
  // Only a missing set gets a create line, and it must come before the add lines that fill it.
  if (!ifNginxFWWFound()) {
    rplog::Info("{}: Nginx FW Not Found, create IPSet...", tag);
    s.Line("create nginxfww hash:ip,port family inet hashsize 16384 maxelem 1000000");
  }
  const auto add = [&s](const std::string& entry, std::int64_t port) {
    s.Add(fmt::format("add nginxfww {},tcp:{}", entry, port));
  };
  // The set stores a network member by member: this /23 takes 512 pairs for each port, all counted
  // against maxelem.
  add("216.58.204.0/23", 80);
  add("216.58.204.0/23", 443);
  for (const std::string& host : UpdateHosts()) {
    const std::string ip = FirstIPv4(host);
    if (ip.empty()) {
      rplog::Debug("{}: Allow to {} failed resolve host", tag, host);
      continue;
    }
    add(ip, 80);
    add(ip, 443);
  }
  for (const std::string& net : MyNets::TrustedNets()) {
    if (!Usable(net, tag)) continue;
    add(net, 80);
    add(net, 443);
  }
  // A list row opens its own port only, unlike the entries above, which get both 80 and 443.
  auto rows = ReadWordpress("SELECT address,port FROM wp_firewall WHERE enabled=1 ORDER BY address",
                            true, tag, [&](const std::string& address, std::int64_t port) {
                              AddListed(address, tag, [&](const std::string& e) { add(e, port); });
                            });
  if (!rows) return rows;
  if (auto r = Restore("nginxfww", futils::Root(kRestoreScript), s, tag, false); !r) return r;
  // FirewallBuild adds a rule that names this set, and iptables refuses it when the set is
  // missing, so Start has to end here.
  if (!ifNginxFWWFound()) {
    rplog::Error("{} Unable to find nginxfww ipset group [{}]", tag, "");
    return futils::Fail(fmt::format("{} Unable to find nginxfww ipset group", tag));
  }
  return {};
}

// Builds the set of source addresses to be dropped on the web ports. It holds no ports, as the
// INPUT rule names them itself. It is created even when the list is empty, because that rule needs
// the set to exist.
futils::Result<> createIPSetBlock() {
  const std::string tag = futils::GetCalleRuntime();
  Script s;
  if (!ifNginxFWIFound()) {
    s.Line("create nginxfwi hash:ip family inet hashsize 16384 maxelem 1000000");
  }
  auto rows = ReadWordpress("SELECT address FROM wp_infirewall WHERE enabled=1 ORDER BY address",
                            false, tag, [&](const std::string& address, std::int64_t) {
                              AddListed(address, tag, [&](const std::string& e) {
                                s.Add(fmt::format("add nginxfwi {}", e));
                              });
                            });
  if (!rows) return rows;
  if (auto r = Restore("nginxfwi", futils::Root(kRestoreScript), s, tag, true); !r) return r;
  if (!ifNginxFWIFound()) {
    rplog::Debug("{} Unable to find nginxfwi ipset group", tag);
    return futils::Fail(fmt::format("{} Unable to find nginxfwi ipset group", tag));
  }
  return {};
}

// Returns the commands in the order they must run: each chain before the rule that jumps to it.
// "-I" puts a rule at the head of its chain, so the last one inserted is tested first. In OUTPUT
// the nginxfww accept is therefore tested first and the drop, inserted first, last; in INPUT the
// loopback accept comes before both drops.
std::vector<std::string> RuleCommands(bool cyber_crime, bool firehol,
                                      const std::vector<std::string>& own_addresses) {
  const std::string ipt = Iptables();
  std::vector<std::string> c;
  if (cyber_crime) {
    // LOG lets the packet go on to the next rule, so it stands before DROP in each of these
    // chains; the other way round nothing would be logged. The log prefixes must keep "fw-nginx-",
    // which the syslog filter looks for.
    c.push_back(fmt::format("{} -N NGNIX_FW_CYBERCRIME {}", ipt, kComment));
    c.push_back(fmt::format(
        "{} -A NGNIX_FW_CYBERCRIME {} -j LOG --log-prefix fw-nginx-cyber: --log-level 6", ipt,
        kComment));
    c.push_back(fmt::format("{} -A NGNIX_FW_CYBERCRIME {} -j DROP", ipt, kComment));
  }
  // The same condition guards the jump to this chain further down. The two must stay alike, or the
  // jump would name a chain that was not created.
  if (!firehol) {
    c.push_back(fmt::format("{} -N NGNIX_FW_DROP_IN {}", ipt, kComment));
    c.push_back(fmt::format(
        "{} -A NGNIX_FW_DROP_IN {} -j LOG --log-prefix fw-nginx-in: --log-level 6", ipt, kComment));
    c.push_back(fmt::format("{} -A NGNIX_FW_DROP_IN {} -j DROP", ipt, kComment));
  }
  c.push_back(fmt::format("{} -N NGNIX_FW_DROP {}", ipt, kComment));
  c.push_back(fmt::format("{} -A NGNIX_FW_DROP {} -j LOG --log-prefix fw-nginx-out: --log-level 6",
                          ipt, kComment));
  c.push_back(fmt::format("{} -A NGNIX_FW_DROP {} -j DROP", ipt, kComment));
  // "--syn" matches only packets that open a connection, so the web server's answers to its
  // visitors are not dropped.
  c.push_back(
      fmt::format("{} -I OUTPUT -p tcp {} {} --syn -j NGNIX_FW_DROP", ipt, kOwner, kComment));
  c.push_back(
      fmt::format("{} -I OUTPUT -p tcp -d 127.0.0.0/8 {} {} -j ACCEPT", ipt, kOwner, kComment));
  c.push_back(
      fmt::format("{} -I OUTPUT -p udp -d 127.0.0.0/8 {} {} -j ACCEPT", ipt, kOwner, kComment));
  c.push_back(fmt::format("{} -I OUTPUT -p udp --dport 53 {} {} {} -j ACCEPT", ipt,
                          "--sport 1024:65535", kOwner, kComment));
  for (const std::string& ip : own_addresses) {
    // The text becomes part of a shell command, so whatever is not an address is left out.
    if (!ipclass::IsIPAddress(ip)) continue;
    rplog::Debug("{}: Allow loopback from {} to {} on port 80/443\n", futils::GetCalleRuntime(), ip,
                 ip);
    c.push_back(fmt::format("{} -I OUTPUT -o lo -p tcp -s {} -d {} {} {} {} -j ACCEPT", ipt, ip, ip,
                            kWebPorts, kOwner, kComment));
  }
  if (!firehol) {
    c.push_back(fmt::format("{} -I INPUT -p tcp {} {} {} -j NGNIX_FW_DROP_IN", ipt, kWebPorts,
                            "-m set --match-set nginxfwi src", kComment));
  }
  if (cyber_crime) {
    c.push_back(fmt::format("{} -I INPUT -p tcp {} {} {} -j NGNIX_FW_CYBERCRIME", ipt, kWebPorts,
                            "-m set --match-set CyberCrimeIP src", kComment));
  }
  c.push_back(fmt::format("{} -I OUTPUT {} {} {} -j ACCEPT", ipt, kOwner,
                          "-m set --match-set nginxfww dst,dst", kComment));
  c.push_back(fmt::format("{} -I INPUT -i lo -p tcp {} {} -j ACCEPT", ipt, kWebPorts, kComment));
  return c;
}

// Runs the commands one by one and stops at the first that fails; the rules added before it stay.
// Start then sets NGINX_FW_STOPPED to 1, so the next Status calls Stop if IsActive finds the drop
// rule.
futils::Result<> FirewallBuild() {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t firehol_sets = sockets::GET_INFO_INT("EnableFireholIPSets");
  const std::int64_t firehol = sockets::GET_INFO_INT("FireHolEnable");
  const std::vector<std::string> own = ipclass::NetworkGetAllIPs();
  notifs::BuildProgress(10, "{building}", kBuildProgress);
  bool cyber_crime = false;
  if (firehol_sets == 1) {
    // The set is looked for again after the build, and only that second answer counts: a rule
    // naming a missing set would make the whole build fail.
    if (!ifCyberCrimeIPFound()) RunFirehol(tag);
    cyber_crime = ifCyberCrimeIPFound();
  }
  notifs::BuildProgress(20, "{building}", kBuildProgress);
  notifs::BuildProgress(30, "{building}", kBuildProgress);
  const std::vector<std::string> commands = RuleCommands(cyber_crime, firehol != 0, own);
  notifs::BuildProgress(50, "{building}", kBuildProgress);
  for (const std::string& cmd : commands) {
    rplog::Debug("{} [{}]", tag, cmd);
    const auto r = futils::ExecuteShell(cmd);
    // "-N" fails with this message when a chain is left from an earlier pass. That is no reason to
    // stop, as the chain is there for the rules that follow.
    if (r.ok() || r.output.find("Chain already exists") != std::string::npos) continue;
    notifs::BuildProgress(110, r.output, kBuildProgress);
    rplog::Error("{} [{}] [{}]", tag, cmd, r.output);
    return futils::Fail(fmt::format("{} [{}] [{}]", tag, cmd, r.output));
  }
  notifs::BuildProgress(100, "{building} {success}", kBuildProgress);
  sockets::SET_INFO_STR("NGINX_FW_TIMESTAMP", futils::TimeStampToString());
  return {};
}

// Takes the whole saved configuration, leaves out the lines of this firewall and loads the rest
// back. Rules of other programs pass through as they were saved.
futils::Result<> firewallDeleteRules() {
  const std::string tag = futils::GetCalleRuntime();
  const auto saved = futils::ExecuteShell(futils::FindProgram("iptables-save"));
  if (!saved.ok()) {
    rplog::Error("{} Error executing iptables-save: {}", tag, saved.output);
    return futils::Fail(fmt::format("{} Error executing iptables-save: {}", tag, ErrorText(saved)));
  }
  static const re2::RE2 kOurs(R"(comment\s+fw-nginx)");
  std::vector<std::string> kept;
  bool removed = false;
  std::istringstream lines(saved.output);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line(futils::Trim(raw));
    if (line.empty()) continue;
    // A chain's own line, such as ":NGNIX_FW_DROP - [0:0]", carries no comment, so the name is
    // tested as well; that test covers NGNIX_FW_DROP_IN too. Other rules are known by their
    // comment.
    if (line.find("NGNIX_FW_DROP") != std::string::npos || re2::RE2::PartialMatch(line, kOurs)) {
      removed = true;
      continue;
    }
    kept.push_back(line);
  }
  // With nothing to take out there is no reload, and the running rules are not touched.
  if (!removed) return {};
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
  // The restore reads a complete last line only.
  text += '\n';
  const std::string path = futils::Root(kSavedRules);
  futils::CreateDir(futils::Root("/etc/zelmar-core"));
  if (auto w = futils::ReplaceFile(path, text, 0600); !w) {
    return futils::Fail(
        fmt::format("{} Error executing iptables-restore: {}", tag, w.error().text()));
  }
  rplog::Warn("{} Restoring iptables configuration", tag);
  const auto r = futils::ExecuteShell(
      fmt::format("{} < {}", futils::FindProgram("iptables-restore"), futils::ShellQuote(path)));
  if (!r.ok()) {
    return futils::Fail(fmt::format("{} Error executing iptables-restore: {}", tag, r.output));
  }
  // Reached only after a good restore; when the restore fails, the file stays with the rules that
  // were to be loaded.
  futils::DeleteFile(path);
  return {};
}

// To be called after firewallDeleteRules, as ipset refuses to destroy a set that a rule still
// names. The results are ignored because either set may not exist.
void ipsetDelete() {
  const std::string ipset = Ipset();
  (void)futils::ExecuteShell(ipset + " destroy nginxfww");
  (void)futils::ExecuteShell(ipset + " destroy nginxfwi");
}

void buildSyslog() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(kSyslogRule);
  // Compared with the checksum after the write, so syslog restarts only when the rule has changed.
  // A missing file counts as empty text, and the first write therefore restarts it.
  const std::string before = futils::FileExists(path) ? futils::MD5File(path) : std::string();
  logsink::FileLogSpec spec;
  spec.File = futils::Root("/var/log/fw-nginx.log");
  spec.AsyncWriting = true;
  // The filter's text is the common part of the prefixes "fw-nginx-out:", "fw-nginx-in:" and
  // "fw-nginx-cyber:". "& stop" ends the handling there, so these messages do not reach later
  // rules.
  const std::string text = std::string("if  ( $msg contains 'fw-nginx-') then {\n") +
                           logsink::BuildRemoteSyslogs("fw-nginx", "fw-nginx") + "\n" +
                           logsink::BuildLocalFilelog(spec) + "\n\t& stop\n}";
  futils::CreateDir(futils::Root("/etc/rsyslog.d"));
  if (auto w = futils::ReplaceFile(path, text, 0644); !w) {
    rplog::Error("{} {}", tag, w.error().text());
    return;
  }
  if (futils::MD5File(path) != before) {
    rplog::Info("{} Restarting syslog service", tag);
    logsink::RestartInBackground();
  }
}

// Active means that both halves are there: the set nginxfww and the OUTPUT rule that jumps to
// NGNIX_FW_DROP. "-t" lists the set's header without its members. A missing set is the normal
// stopped state and is not logged; other ipset errors are, but also count as inactive.
bool IsActive() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string test = Ipset() + " -t -L nginxfww";
  const auto set = futils::ExecuteShell(test);
  if (!set.ok()) {
    if (set.output.find("The set with the given name does not") == std::string::npos) {
      rplog::Error("{} [{}] {}", tag, test, set.output);
    }
    return false;
  }
  const std::string save = futils::FindProgram("iptables-save");
  const auto rules = futils::ExecuteShell(save);
  if (!rules.ok()) {
    rplog::Error("{} [{}] {}", tag, save, rules.output);
    return false;
  }
  // iptables-save prints the user as a number and "--syn" as TCP flags after "-m tcp", so the
  // pattern leaves both parts open.
  static const re2::RE2 kDropRule(
      "-A OUTPUT -p tcp -m owner --uid-owner.*?-m tcp.*?-j NGNIX_FW_DROP");
  std::istringstream lines(rules.output);
  for (std::string line; std::getline(lines, line);) {
    if (re2::RE2::PartialMatch(line, kDropRule)) return true;
  }
  return false;
}

// The two kinds of failure differ for the next Status. When a set cannot be built,
// NGINX_FW_STOPPED stays 0 and Status tries again; when a rule fails, it becomes 1 and Status no
// longer starts the firewall until the setting is 0 again.
void Start() {
  const std::string tag = futils::GetCalleRuntime();
  sockets::SET_INFO_INT("NGINX_FW_STOPPED", 0);
  sockets::SET_INFO_INT("EnableNginxFW", 1);
  notifs::BuildProgress(10, "{starting}", kStartProgress);
  if (auto r = createIPSet(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    notifs::BuildProgress(110, r.error().text(), kStartProgress);
    return;
  }
  notifs::BuildProgress(20, "{starting}", kStartProgress);
  if (auto r = createIPSetBlock(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    notifs::BuildProgress(110, r.error().text(), kStartProgress);
    return;
  }
  notifs::BuildProgress(80, "{starting}", kStartProgress);
  bool failed = false;
  if (auto r = FirewallBuild(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    sockets::SET_INFO_INT("NGINX_FW_STOPPED", 1);
    failed = true;
  }
  notifs::BuildProgress(90, "{starting}", kStartProgress);
  buildSyslog();
  if (failed) {
    notifs::BuildProgress(110, "{starting} {failed}", kStartProgress);
  } else {
    notifs::BuildProgress(100, "{starting} {success}", kStartProgress);
  }
}

// The setting is written before the work. If the rules cannot be removed, Status then does not
// start the firewall but calls Stop again for as long as IsActive holds.
void Stop() {
  sockets::SET_INFO_INT("NGINX_FW_STOPPED", 1);
  notifs::BuildProgress(10, "{stopping}", kStopProgress);
  if (auto r = firewallDeleteRules(); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    notifs::BuildProgress(110, "{stopping} {failed}", kStopProgress);
    return;
  }
  notifs::BuildProgress(50, "{stopping}", kStopProgress);
  ipsetDelete();
  notifs::BuildProgress(100, "{stopping} {success}", kStopProgress);
}

void Status() {
  // Does not wait for the lock, since the pass that holds it may be in a FireHOL build for many
  // minutes.
  std::unique_lock lock(g_pass_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    rplog::Debug("{} a status pass is running, skipped", futils::GetCalleRuntime());
    return;
  }
  const std::int64_t enable_nginx = sockets::GET_INFO_INT("EnableNginx");
  const std::int64_t enable_fw = sockets::GET_INFO_INT("EnableNginxFW");
  const std::int64_t stopped = sockets::GET_INFO_INT("NGINX_FW_STOPPED");
  if (futils::FileExists(futils::Root(kLegacyInit))) {
    zelmarunix::RemoveServiceINIT(kLegacyInit);
  }
  // With EnableNginx at 0 nothing is started or stopped, and rules that are in place stay. The old
  // init script above is removed in either case.
  if (enable_nginx == 0) return;
  // EnableNginxFW at 1 with NGINX_FW_STOPPED at 1 counts as off: nothing is started, and a
  // firewall still active is stopped below.
  if (enable_fw != 0 && stopped != 1) {
    if (!IsActive()) Start();
    return;
  }
  if (IsActive()) Stop();
}

}  // namespace NginxFW
