/*
 * Pins the generated init script, systemd unit and monit rule down to blanks and line order, then
 * covers the definition check and a few helpers. Two sample definitions feed the text tests: one
 * runs through the service program, the other is a daemon put in the background, and each test
 * changes its own copy. The fixture clears the root prefix so that expected paths read as in
 * production. Environment variables and the test clock are shared by the whole process, so tests
 * that touch them cannot run side by side in one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/root.h"
#include "support/support.h"

namespace zelmarunix {
namespace {

// The nginx service as its wrapper describes it.
ServiceDefinition Nginx() {
  ServiceDefinition d;
  d.StartCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-start";
  d.StopCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-stop";
  d.ReloadCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-reload";
  d.InstallCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-install";
  d.UninstallCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-uninstall";
  // The name in the generated script and unit comes from the last part of this path, not from
  // AppName.
  d.InitPath = "/etc/init.d/nginx";
  // Being longer than three characters, this path makes the unit a forking one and adds its
  // PIDFile line.
  d.PidPath = "/run/nginx.pid";
  d.DaemonCmd = d.StartCmd;
  d.Binary = "/usr/sbin/nginx";
  d.AppName = "APP_NGINX";
  d.Description = "Reverse-Proxy Service";
  d.ProcessPattern = "nginx.*?-c /etc/nginx/nginx\\.conf";
  d.EnableKey = "EnableNginx";
  d.NoMonit = true;
  return d;
}

// A daemon launched in the background, like the health-check daemon.
ServiceDefinition Daemon() {
  // Has no PidPath and does not use the service program, so its unit has no Type line unless a
  // test changes one of the two.
  ServiceDefinition d;
  d.StartCmd = "/opt/hc/bin/hcd -c /opt/hc/hc.yaml";
  d.StopCmd = "/opt/hc/bin/hcd -stop";
  d.InitPath = "/etc/init.d/hcd";
  d.AppName = "APP_HCD";
  return d;
}

// Generated texts are read as they are under production: no root prefix.
class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() {
    // The value is copied before the variable is removed, since the pointer from getenv may not
    // survive the unsetenv.
    if (const char* r = std::getenv("REVERSE_PROXY_ROOT")) saved_ = r, had_ = true;
    ::unsetenv("REVERSE_PROXY_ROOT");
  }
  // Runs after each test, also a failed one, so a prefix set from outside is there again for what
  // runs next.
  ~TemplateTest() override {
    if (had_) ::setenv("REVERSE_PROXY_ROOT", saved_.c_str(), 1);
  }
  std::string saved_;
  // Tells a variable that was set but empty from one that was not set; saved_ alone could not.
  bool had_ = false;
};

// Both texts are wrapped in line breaks, so only whole lines match, the first and last included.
// "\tExecStop=/x" is not found in "\tExecStop=/x -systemd".
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Compares the whole text, so a change in spacing or order shows up. No RestartCmd is set, hence
// the stop and start sequence under restart. Neither status nor reconfigure is set, hence the two
// blank lines before reload and their absence from the usage line.
TEST_F(TemplateTest, NginxInitScript) {
  EXPECT_EQ(InitScriptText(Nginx(), "/usr/bin/php"),
            "#!/bin/sh\n"
            "### BEGIN INIT INFO\n"
            "# Provides:         nginx\n"
            "# Required-Start:    $local_fs $syslog\n"
            "# Required-Stop:     $local_fs $syslog\n"
            "# Should-Start:\n"
            "# Should-Stop:\n"
            "# Default-Start:     3 4 5\n"
            "# Default-Stop:      0 1 6\n"
            "# Short-Description: nginx\n"
            "# chkconfig: - 80 75\n"
            "# description: nginx\n"
            "# Modified by: Zelmar\n"
            "### END INIT INFO\n"
            "case \"$1\" in\n"
            " start)\n"
            " echo \"Starting service nginx\"\n"
            "/usr/sbin/zelmar-phpfpm-service -nginx-start\n"
            "    ;;\n"
            "\n"
            "  stop)\n"
            " echo \"Stopping service nginx\"\n"
            "    /usr/sbin/zelmar-phpfpm-service -nginx-stop\n"
            "    ;;\n"
            "\n"
            " restart)\n"
            "\techo \"Restarting service nginx\"\n"
            "\techo \"Stopping service nginx\"\n"
            "\t/usr/bin/chmod 0755 /usr/sbin/zelmar-phpfpm-service || true\n"
            "\t/usr/sbin/zelmar-phpfpm-service -nginx-stop\n"
            "\techo \"Starting service nginx\"\n"
            "\t/usr/bin/chmod 0755 /usr/sbin/zelmar-phpfpm-service || true\n"
            "\t/usr/sbin/zelmar-phpfpm-service -nginx-start\n"
            "\t;;\n"
            "\n"
            "\n"
            " reload)\n"
            "    /usr/sbin/zelmar-phpfpm-service -nginx-reload\n"
            "    ;;\n"
            "\n"
            "  *)\n"
            "    echo \"Usage: $0 {stop|start|restart|reload} (+ '--verbose' for more infos)\"\n"
            "    exit 1\n"
            "    ;;\n"
            "esac\n"
            "exit 0\n");
}

// The two local addresses must follow the fixed NO_PROXY entries, the IPv6 one without brackets.
// The stop command gains its flag and the last line has no break after it.
TEST_F(TemplateTest, NginxUnitIsForkingAndStopsWithSystemdFlag) {
  EXPECT_EQ(SystemdUnitText(Nginx(), "/usr/bin/php", {"10.1.2.3", "fd00::1"}),
            "[Unit]\n"
            "\tDescription=nginx\n"
            "\tAfter=network.target\n"
            "[Service]\n"
            "\tType = forking\n"
            "\tStandardOutput=journal\n"
            "\tStandardError=journal\n"
            "\tEnvironment=\"NO_PROXY=127.0.0.1,localhost,192.168.0.0/16,10.0.0.0/8,"
            "172.16.0.0/12,10.1.2.3,fd00::1\"\n"
            "\tRestart=no\n"
            "\tPIDFile=/run/nginx.pid\n"
            "\tExecStart=/usr/sbin/zelmar-phpfpm-service -nginx-start\n"
            "\tExecStop=/usr/sbin/zelmar-phpfpm-service -nginx-stop -systemd\n"
            "[Install]\n"
            "\tWantedBy=default.target");
}

// Sets every optional part of the start branch and checks their order: environment, limit, echo,
// PreStartCmd, PHP script, launch. Both preparation steps must appear, and the PHP program is the
// one passed in.
TEST_F(TemplateTest, DaemonScriptRunsInBackgroundAndListsItsActions) {
  ServiceDefinition d = Daemon();
  d.StatusCmd = "/opt/hc/bin/hcd -status";
  d.ReconfigureCmd = "/opt/hc/bin/hcd -reconfigure";
  d.RestartCmd = "/opt/hc/bin/hcd -restart";
  d.MallocArenaMax = 2;
  d.UnlimitedStack = true;
  d.PreStartCmd = "/opt/hc/bin/prepare";
  d.PhpScript = "exec.hc.php";
  const std::string s = InitScriptText(d, "/usr/bin/php8.2");
  EXPECT_NE(s.find(" start)\n"
                   "\texport MALLOC_ARENA_MAX=2 || true\n"
                   "\tulimit -s unlimited\n"
                   " echo \"Starting service hcd\"\n"
                   "\t/opt/hc/bin/prepare\n"
                   "\t/usr/bin/php8.2 /usr/share/zelmar-core/exec.hc.php\n"
                   "\t/usr/bin/nohup /opt/hc/bin/hcd -c /opt/hc/hc.yaml >/dev/null 2>&1 &\n"
                   "    ;;\n"),
            std::string::npos)
      << s;
  // RestartCmd replaces the stop and start sequence and is itself put in the background. Without a
  // ReloadCmd the default branch follows reconfigure directly, and the usage line names only the
  // branches present.
  EXPECT_NE(s.find("\techo \"Restarting service hcd\"\n"
                   "\t/usr/bin/nohup /opt/hc/bin/hcd -restart >/dev/null 2>&1 &\n"
                   "\t;;\n"
                   "\n"
                   " status)\n"
                   "    /opt/hc/bin/hcd -status\n"
                   "    ;;\n"
                   "\n"
                   " reconfigure)\n"
                   "    /opt/hc/bin/hcd -reconfigure\n"
                   "    ;;\n"
                   "\n"
                   "  *)\n"
                   "    echo \"Usage: $0 {stop|start|restart|status|reconfigure} "
                   "(+ '--verbose' for more infos)\"\n"),
            std::string::npos)
      << s;
}

// The chmod line must carry the program without its arguments. The stop runs in the foreground,
// and only the launch at the end goes through nohup. The empty PHP path does not matter, as no
// PhpScript is set.
TEST_F(TemplateTest, RestartWithoutCommandStopsAndStartsInBackground) {
  const std::string s = InitScriptText(Daemon(), "");
  EXPECT_NE(s.find("\t/usr/bin/chmod 0755 /opt/hc/bin/hcd || true\n"
                   "\t/opt/hc/bin/hcd -stop\n"
                   "\techo \"Starting service hcd\"\n"
                   "\t/usr/bin/chmod 0755 /opt/hc/bin/hcd || true\n"
                   "\t/usr/bin/nohup /opt/hc/bin/hcd -c /opt/hc/hc.yaml >/dev/null 2>&1 &\n"),
            std::string::npos)
      << s;
}

// The script splits an entry at its first equals sign to find the name to export, so the second
// one in the GODEBUG entry stays in the value. The unit takes each entry whole, in quotes.
TEST_F(TemplateTest, EnvironmentEntryInScriptAndUnit) {
  ServiceDefinition d = Daemon();
  d.Environment = {"GODEBUG=madvdontneed=1", "PLAIN"};
  const std::string s = InitScriptText(d, "");
  EXPECT_NE(s.find("\tGODEBUG=madvdontneed=1\n\texport GODEBUG || true\n\tPLAIN\n"
                   "\texport PLAIN || true\n"),
            std::string::npos)
      << s;
  const std::string u = SystemdUnitText(d, "", {});
  EXPECT_TRUE(HasLine(u, "\tEnvironment=\"GODEBUG=madvdontneed=1\"")) << u;
  EXPECT_TRUE(HasLine(u, "\tEnvironment=\"PLAIN\"")) << u;
}

// The pid file is looked at first and the service program only after it, so the program with a pid
// file is forking, not simple. "/x" has two characters and counts as no pid file.
TEST_F(TemplateTest, TypeLineFollowsPidFileAndServiceProgram) {
  struct Case {
    const char* name;
    std::string start;
    std::string pid;
    std::string type;  // empty: no Type line
  };
  const std::vector<Case> cases = {
      {"ServiceProgramWithPidFile", "/usr/sbin/zelmar-phpfpm-service -x", "/run/x.pid",
       "\tType = forking"},
      {"ServiceProgramWithoutPidFile", "/usr/sbin/zelmar-phpfpm-service -x", "", "\tType = simple"},
      {"LauncherWithPidFile", "/opt/hc/bin/hcd", "/run/hcd.pid", "\tType = forking"},
      {"LauncherWithShortPidPath", "/opt/hc/bin/hcd", "/x", ""},
      {"LauncherWithoutPidFile", "/opt/hc/bin/hcd", "", ""},
  };
  for (const Case& c : cases) {
    ServiceDefinition d = Daemon();
    d.StartCmd = c.start;
    d.PidPath = c.pid;
    const std::string u = SystemdUnitText(d, "", {});
    // Searches for a Type line of whatever value, so that the cases expecting none also fail on a
    // wrong one.
    const bool has_type = u.find("\tType = ") != std::string::npos;
    if (c.type.empty()) {
      EXPECT_FALSE(has_type) << c.name << "\n" << u;
    } else {
      EXPECT_TRUE(HasLine(u, c.type)) << c.name << "\n" << u;
    }
    // The PIDFile line has to follow the same length rule as the forking type. The bare path can
    // be compared because the fixture removed the root prefix.
    EXPECT_EQ(HasLine(u, "\tPIDFile=" + c.pid), c.pid.size() > 3) << c.name;
  }
}

// Both stop commands must give the same line: the first gets the flag appended, the second already
// has it.
TEST_F(TemplateTest, StopLineGetsSystemdFlagOnce) {
  ServiceDefinition d = Daemon();
  EXPECT_TRUE(HasLine(SystemdUnitText(d, "", {}), "\tExecStop=/opt/hc/bin/hcd -stop -systemd"));
  d.StopCmd = "/opt/hc/bin/hcd -stop -systemd";
  EXPECT_TRUE(HasLine(SystemdUnitText(d, "", {}), "\tExecStop=/opt/hc/bin/hcd -stop -systemd"));
}

// Both flags together must give the on-failure lines, since that flag is tested first.
TEST_F(TemplateTest, RestartPolicy) {
  struct Case {
    const char* name;
    bool on_failure, always;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"Both", true, true,
       "\tRestart=on-failure\n\tRestartSec=10\n\tStartLimitInterval=60s\n\tStartLimitBurst=3\n"},
      {"Always", false, true, "\tRestart=always\n\tRestartSec=10\n"},
      {"Neither", false, false, "\tRestart=no\n"},
  };
  for (const Case& c : cases) {
    ServiceDefinition d = Daemon();
    d.RestartOnFailure = c.on_failure;
    d.RestartAlways = c.always;
    const std::string u = SystemdUnitText(d, "", {});
    // The expected lines are held between the closing quote of the last Environment line and
    // ExecStart, so an extra restart line on either side fails the case. This works because
    // Daemon() sets nothing that is written in between.
    EXPECT_NE(u.find("\"\n" + c.lines + "\tExecStart="), std::string::npos) << c.name << "\n" << u;
  }
}

// Covers the length limits around three characters. A longer PhpScript suppresses PreStartCmd, and
// a command of exactly three characters, such as "/bx", is ignored.
TEST_F(TemplateTest, PreStartLinesOfUnit) {
  struct Case {
    const char* name;
    std::string php_script, pre_start;
    bool php_line, pre_line;
  };
  const std::vector<Case> cases = {
      {"PhpScriptWins", "exec.x.php", "/bin/prepare", true, false},
      {"ThreeCharacterScriptGivesNeither", "x.p", "/bin/prepare", false, false},
      {"PreStartAlone", "", "/bin/prepare", false, true},
      {"ShortPreStartIgnored", "", "/bx", false, false},
  };
  for (const Case& c : cases) {
    ServiceDefinition d = Daemon();
    d.PhpScript = c.php_script;
    d.PreStartCmd = c.pre_start;
    const std::string u = SystemdUnitText(d, "/usr/bin/php", {});
    // The PHP line starts at the margin while the PreStartCmd line has a tab; HasLine tells them
    // apart by that.
    EXPECT_EQ(HasLine(u, "ExecStartPre=/usr/bin/php /usr/share/zelmar-core/" + c.php_script),
              c.php_line)
        << c.name << "\n"
        << u;
    EXPECT_EQ(HasLine(u, "\tExecStartPre=/bin/prepare"), c.pre_line) << c.name << "\n" << u;
  }
}

// Sets nearly all options at once to fix their order. The two LimitNOFILE lines must stay in this
// order, because systemd takes the later one, here 65535. There is no Type line, and with neither
// restart flag set the policy is "no".
TEST_F(TemplateTest, UnitOptionsInOrder) {
  ServiceDefinition d = Daemon();
  d.KillModeProcess = true;
  d.User = "www-data";
  d.Group = "g";  // one character: left out
  d.OutputToNull = true;
  d.UnlimitedStack = true;
  d.CPUWeight = 50;
  d.CPUQuota = 80;
  d.NetCapabilities = true;
  d.PrivateDevices = true;
  d.SetIDCapabilities = true;
  d.RestrictAF = true;
  d.PrivateTmp = true;
  d.MaxOpenFiles = true;
  d.MallocArenaMax = 4;
  d.TimeoutStopSec = 30;
  d.LimitNoFile = 65535;
  EXPECT_EQ(SystemdUnitText(d, "", {}),
            "[Unit]\n\tDescription=hcd\n\tAfter=network.target\n[Service]\n"
            "\tKillMode=process\n\tUser=www-data\n"
            "\tStandardOutput = null\n\tStandardError = null\n"
            "\tLimitSTACK=infinity\n\tCPUWeight=50\n\tCPUQuota=80%\n"
            "\tAmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN\n"
            "\tCapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN\n\tNoNewPrivileges=true\n"
            "\tPrivateDevices=true\n"
            "\tCapabilityBoundingSet=CAP_SETGID CAP_SETUID CAP_SYS_RESOURCE\n"
            "\tCapabilityBoundingSet=AF_INET AF_INET6 AF_UNIX\n"
            "\tPrivateTmp=true\n\tLimitNOFILE=2147483584\n"
            "\tEnvironment=\"MALLOC_ARENA_MAX=4\"\n"
            "\tEnvironment=\"NO_PROXY=127.0.0.1,localhost,192.168.0.0/16,10.0.0.0/8,"
            "172.16.0.0/12\"\n"
            "\tRestart=no\n\tTimeoutStopSec=30s\n"
            "\tExecStart=/opt/hc/bin/hcd -c /opt/hc/hc.yaml\n"
            "\tExecStop=/opt/hc/bin/hcd -stop -systemd\n"
            "\tLimitNOFILE=65535\n[Install]\n\tWantedBy=default.target");
}

// The first check has no MonitHost, so the rule goes straight from the stop program to the restart
// limit, and it ends with a line break.
TEST_F(TemplateTest, MonitRule) {
  ServiceDefinition d = Daemon();
  d.PidPath = "/run/hcd.pid";
  EXPECT_EQ(MonitRuleText(d),
            "check process APP_HCD with pidfile /run/hcd.pid\n"
            "\tstart program = \"/opt/hc/bin/hcd -c /opt/hc/hc.yaml\"\n"
            "\tstop program = \"/opt/hc/bin/hcd -stop\"\n"
            "\tif 5 restarts within 5 cycles then timeout\n");
  d.MonitHost = "127.0.0.1";
  d.MonitPort = 53;
  d.MonitCheckType = "dns";
  // Host, port and protocol must stand on one line, with tabs between them; the break at the end
  // shows that nothing follows the action.
  EXPECT_NE(MonitRuleText(d).find("\tif failed host 127.0.0.1\tport 53 IPV4"
                                  "\ttype udp protocol dns then restart\n"),
            std::string::npos);
  d.MonitHost = "host";  // four characters: no test line
  EXPECT_EQ(MonitRuleText(d).find("if failed"), std::string::npos);
}

// Sets the variable after the fixture has cleared it. The pid file and the PHP script take the
// prefix, while the PHP program is passed in by the caller and stays as given.
TEST_F(TemplateTest, GeneratedPathsTakeTheRootPrefix) {
  ::setenv("REVERSE_PROXY_ROOT", "/tmp/r", 1);
  ServiceDefinition d = Nginx();
  d.PhpScript = "exec.x.php";
  EXPECT_TRUE(HasLine(SystemdUnitText(d, "/usr/bin/php", {}), "\tPIDFile=/tmp/r/run/nginx.pid"));
  EXPECT_TRUE(HasLine(SystemdUnitText(d, "/usr/bin/php", {}),
                      "ExecStartPre=/usr/bin/php /tmp/r/usr/share/zelmar-core/exec.x.php"));
}

// Each case changes one thing in a valid definition and compares the exact message. The message
// shows the name as ShellQuote returns it: 'x$(id)' appears in quotes, while ".." needs none and
// is refused by its own comparison.
TEST(CheckDefinitionTest, RefusesLineBreaksAndNamesThatNeedQuoting) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ServiceDefinition&);
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"Plain", [](ServiceDefinition&) {}, ""},
      {"NewlineInStart", [](ServiceDefinition& d) { d.StartCmd += "\nrm -rf /"; },
       "StartCmd holds a line break"},
      {"CarriageReturnInPid", [](ServiceDefinition& d) { d.PidPath += "\r"; },
       "PidPath holds a line break"},
      {"NewlineInEnvironment", [](ServiceDefinition& d) { d.Environment = {"A=1\nB=2"}; },
       "Environment holds a line break"},
      {"CommandSubstitutionInName", [](ServiceDefinition& d) { d.InitPath = "/etc/init.d/x$(id)"; },
       "service name 'x$(id)' is not a plain word"},
      {"BlankInName", [](ServiceDefinition& d) { d.InitPath = "/etc/init.d/a b"; },
       "service name 'a b' is not a plain word"},
      {"EmptyName", [](ServiceDefinition& d) { d.InitPath = "/etc/init.d/"; },
       "service name '' is not a plain word"},
      {"DotDot", [](ServiceDefinition& d) { d.InitPath = "/etc/init.d/.."; },
       "service name .. is not a plain word"},
  };
  for (const Case& c : cases) {
    ServiceDefinition d = Nginx();
    c.change(d);
    const auto r = CheckDefinition(d);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      // Must be an ASSERT: the next line reads the error, which a result holding a value does not
      // have.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Surrounding blanks are ignored. An IPv4 address mapped into IPv6 counts as IPv4, also in hex
// form: 0a00:0001 is 10.0.0.1. An address with a zone suffix is refused.
TEST(HelpersTest, IsIPv6) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"fe80::1", true},
      {" 2001:db8::2 ", true},
      {"::1", true},
      {"::ffff:10.0.0.1", false},
      {"10.0.0.1", false},
      {"999.1.1.1", false},
      {"::ffff:0a00:0001", false},
      {"fe80::1%eth0", false},
      {"nonsense", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isIPv6(text), want) << text;
}

// Surrounding white space is dropped and the rest must be a number as a whole, so "12abc" gives 0,
// not 12. One past the largest value also gives 0 instead of being capped, so a caller cannot tell
// a real 0 from bad input.
TEST(HelpersTest, StrToInt64) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {" 42\n", 42},
      {"-7", -7},
      {"+5", 5},
      {"4.2", 0},
      {"12abc", 0},
      {"", 0},
      {"+-5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StrToInt64(text), want) << text;
}

// The zone is fixed because the results are local dates, and the faked instant is midnight only in
// UTC. Zero stands for five days: January 1 plus 5 is January 6. A negative count goes back, here
// across the year's end.
TEST(HelpersTest, CurDateAddDayCountsCalendarDaysAndZeroMeansFive) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  futils::SetNowForTest(std::chrono::system_clock::from_time_t(1704067200));  // 2024-01-01
  EXPECT_EQ(CurDateAddDay(1), "2024-01-02 00:00:00");
  EXPECT_EQ(CurDateAddDay(0), "2024-01-06 00:00:00");
  EXPECT_EQ(CurDateAddDay(-1), "2023-12-31 00:00:00");
  futils::ResetNowForTest();
}

// The directories from the variable are searched first but do not replace the usual ones: "sh" is
// not among the stubs and is still found. An unknown program gives an empty path, which callers
// have to test for.
TEST(HelpersTest, FindProgramTakesTheStubFirst) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root("/stubs/systemctl"), "#!/bin/sh\n");
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root("/stubs").c_str(), 1);
  EXPECT_EQ(FindProgram("systemctl"), root("/stubs/systemctl"));
  EXPECT_EQ(FindProgram("sh"), "/bin/sh");
  EXPECT_EQ(FindProgram("rp-no-such-program"), "");
  ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
}

// A missing file gives no digest instead of an error, while a file that exists gives the same
// digest as Md5 of its content.
TEST(HelpersTest, FileMD5AndShellRuns) {
  testsupport::TempRoot root;
  EXPECT_EQ(FileMD5(root("/missing")), "");
  testsupport::WriteFile(root("/f"), "");
  EXPECT_EQ(FileMD5(root("/f")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");

  // Standard output and standard error arrive in one text, in the order they were written.
  const futils::ExecResult ok = ServiceExecuteShell("echo out; echo err >&2");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");
  // The daemon's own environment reaches the child.
  EXPECT_EQ(ServiceExecuteShell("printf %s \"$REVERSE_PROXY_ROOT\"").output, root.path());
  // ExecuteShell turns a non-zero exit into an error whose text holds the status and, in brackets,
  // what the command printed, with its line break kept.
  const auto failed = ExecuteShell("echo broken; exit 3");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "exit status 3 [broken\n]");
}

}  // namespace
}  // namespace zelmarunix
