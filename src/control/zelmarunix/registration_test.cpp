/*
 * Checks that enabling, uninstalling and removing a service write the right files and run the
 * right commands in the right order. SetUp builds a temporary root with stub programs and points
 * the program lookup at it. A test then calls the real functions and compares the files under that
 * root, the stored flag and the recorded command lines with what it expects. TakeCalls empties the
 * record as it reads it, so tests call it after their preparations to see only the later steps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "support/support.h"

namespace zelmarunix {
namespace {

using Calls = std::vector<std::string>;

// Every program the registration runs is a stub that appends its name and
// arguments to one file; the host's init tools, systemd and monit are never
// reached. "Serial": the enable flags also go to the key/value server.
class RegistrationSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_ = root_("/stubs");
    for (const char* name :
         {"update-rc.d", "systemd-sysv-install", "chkconfig", "zelmar-phpfpm-service"}) {
      Stub(stubs_ + "/" + name, "");
    }
    const std::string wants = root_("/etc/systemd/system/default.target.wants");
    // This stub also acts a little. On "enable" it makes the link in default.target.wants, as the
    // real tool would, so a second EnableService finds the unit enabled. On "status" it prints
    // status.out if the test has written one.
    Stub(stubs_ + "/systemctl",
         "case \"$1\" in\n"
         "  enable) /bin/mkdir -p " +
             wants + "; /bin/ln -sf ../\"$2\".service " + wants +
             "/\"$2\".service ;;\n"
             "  status) [ -f " +
             root_("/status.out") + " ] && /bin/cat " + root_("/status.out") +
             " ;;\n"
             "esac\n");
    // Without monit.out the stub succeeds. With it, the stub prints that text and exits with 1,
    // which makes monitReload look at the message.
    Stub(stubs_ + "/monit", "if [ -f " + root_("/monit.out") + " ]; then /bin/cat " +
                                root_("/monit.out") + "; exit 1; fi\n");
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs_.c_str(), 1);

    // These are the fixed paths used by the registration code. A failed ASSERT in SetUp skips the
    // test body, so no test runs with a lookup that leads to the host's tools.
    for (const char* path : {"/usr/sbin/update-rc.d", "/sbin/chkconfig", "/usr/sbin/chkconfig",
                             "/lib/systemd/systemd-sysv-install", "/usr/bin/systemctl"}) {
      const std::string p(path);
      ASSERT_EQ(futils::ResolveProgram(p), stubs_ + p.substr(p.rfind('/')));
    }
    ASSERT_EQ(futils::FindProgram("systemctl"), stubs_ + "/systemctl");
    ASSERT_EQ(futils::FindProgram("monit"), stubs_ + "/monit");
    // The unqualified FindProgram is checked as well, since the registration code calls both
    // forms.
    ASSERT_EQ(FindProgram("systemctl"), stubs_ + "/systemctl");

    // The systemd directory must be there, because EnableSystemdService returns early without it.
    for (const char* dir : {"/etc/init.d", "/etc/systemd/system", "/etc/monit/conf.d",
                            "/etc/rsyslog.d", "/etc/zelmar-core/settings/Daemons"}) {
      std::filesystem::create_directories(root_(dir));
    }
  }
  // The variable belongs to the whole process; left set, it would lead later tests into this
  // test's root.
  void TearDown() override { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }

  // Writes the name without its directory, then each argument after a blank, then a line end. The
  // call is recorded before body runs, so a stub that fails is recorded too. Quoting is not
  // visible: an argument with a blank in it looks like two.
  void Stub(const std::string& path, const std::string& body) {
    testsupport::WriteFile(path, "#!/bin/sh\nprintf '%s' \"${0##*/}\" >> " + root_("/calls") +
                                     "\nfor a in \"$@\"; do printf ' %s' \"$a\" >> " +
                                     root_("/calls") + "; done\necho >> " + root_("/calls") + "\n" +
                                     body);
    ::chmod(path.c_str(), 0755);
  }

  // The calls recorded since the last look.
  Calls TakeCalls() {
    Calls out;
    std::istringstream in(testsupport::ReadFile(root_("/calls")));
    // One line is one call. When nothing ran, the list is empty.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    ::unlink(root_("/calls").c_str());
    return out;
  }

  // A key that was never written reads as "", which the tests tell apart from "0", a service
  // switched off.
  std::string Setting(const std::string& key) {
    return testsupport::ReadFile(root_("/etc/zelmar-core/settings/Daemons/" + key));
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // A missing file gives mode 0, which fails any comparison with an expected mode.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // The order of the options must follow MonitOptions. The shell has removed the quotes by the
  // time the stub records the line.
  std::string MonitReload() const {
    return "monit -c " + root_("/etc/monit/monitrc") + " -p " + root_("/run/monit/monit.pid") +
           " -s " + root_("/run/monit/monit.state") + " reload";
  }

  testsupport::TempRoot root_;
  std::string stubs_;
};

// The nginx service as its wrapper describes it.
ServiceDefinition Nginx() {
  ServiceDefinition d;
  d.StartCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-start";
  d.StopCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-stop";
  d.ReloadCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-reload";
  d.InstallCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-install";
  d.UninstallCmd = "/usr/sbin/zelmar-phpfpm-service -nginx-uninstall";
  d.InitPath = "/etc/init.d/nginx";
  d.PidPath = "/run/nginx.pid";
  d.DaemonCmd = d.StartCmd;
  d.Binary = "/usr/sbin/nginx";
  d.AppName = "APP_NGINX";
  d.Description = "Reverse-Proxy Service";
  d.ProcessPattern = "nginx.*?-c /etc/nginx/nginx\\.conf";
  d.EnableKey = "EnableNginx";
  // The name and the pid path are long enough for a monit rule, so a missing rule is due to this
  // flag alone.
  d.NoMonit = true;
  return d;
}

// A monitored daemon whose stop command is the recording stub.
ServiceDefinition Monitored(const std::string& stubs) {
  ServiceDefinition d;
  d.StartCmd = stubs + "/zelmar-phpfpm-service -hcd-start";
  // The generated init script runs this command on "stop", so it shows up in the record when the
  // service is uninstalled.
  d.StopCmd = stubs + "/zelmar-phpfpm-service -hcd-stop";
  d.InitPath = "/etc/init.d/hcd";
  d.PidPath = "/run/hcd.pid";
  d.AppName = "APP_HCD";
  d.EnableKey = "EnableHcd";
  d.SyslogConf = "/etc/rsyslog.d/hcd.conf";
  return d;
}

TEST_F(RegistrationSerial, EnableWritesScriptAndForkingUnitAndRegistersOnce) {
  EnableService(Nginx());
  const std::string script = root_("/etc/init.d/nginx");
  // Compared with the generator's own output: this proves that the text reached the file, not that
  // the text is right.
  EXPECT_EQ(testsupport::ReadFile(script), InitScriptText(Nginx(), LocatePHP5bin()));
  EXPECT_EQ(Mode(script), 0755);
  const std::string unit = testsupport::ReadFile(root_("/etc/systemd/system/nginx.service"));
  EXPECT_NE(unit.find("\n\tType = forking\n"), std::string::npos) << unit;
  // The unit adds "-systemd" to the stop command of the definition.
  EXPECT_NE(unit.find("\n\tExecStop=/usr/sbin/zelmar-phpfpm-service -nginx-stop -systemd\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\n\tPIDFile=" + root_("/run/nginx.pid") + "\n"), std::string::npos);
  EXPECT_EQ(Mode(root_("/etc/systemd/system/nginx.service")), 0644);
  EXPECT_EQ(Setting("EnableNginx"), "1");
  EXPECT_FALSE(futils::FileExists(root_("/etc/monit/conf.d/APP_NGINX.monitrc")));
  // The redirections in the command lines are handled by the shell and do not reach the stubs.
  // With no link yet, the unit is enabled and systemd is reloaded after.
  EXPECT_EQ(TakeCalls(), (Calls{"update-rc.d -f nginx defaults", "chkconfig --add nginx",
                                "chkconfig --level 345 nginx on", "systemctl enable nginx",
                                "systemctl daemon-reload"}));

  // Unchanged: the files are rewritten, nothing is registered again, and
  // systemd is only asked whether it wants a reload.
  EnableService(Nginx());
  EXPECT_EQ(testsupport::ReadFile(script), InitScriptText(Nginx(), LocatePHP5bin()));
  EXPECT_EQ(TakeCalls(), (Calls{"systemctl status nginx"}));
}

TEST_F(RegistrationSerial, ChangedDefinitionRegistersAgainAndReloadsSystemd) {
  EnableService(Nginx());
  TakeCalls();
  ServiceDefinition d = Nginx();
  d.Environment = {"GODEBUG=madvdontneed=1"};  // in the script and the unit
  EnableService(d);
  // The new checksum of the script brings the init tools back. The link from the first call is
  // still there, so "enable" is missing and only the reload follows.
  EXPECT_EQ(TakeCalls(), (Calls{"update-rc.d -f nginx defaults", "chkconfig --add nginx",
                                "chkconfig --level 345 nginx on", "systemctl daemon-reload"}));
}

TEST_F(RegistrationSerial, UnchangedUnitReloadsOnlyWhenSystemdAsks) {
  EnableService(Nginx());
  TakeCalls();
  // The stub prints this text on "status", which is how the unchanged unit comes to need a reload.
  testsupport::WriteFile(root_("/status.out"),
                         "Warning: The unit file changed on disk. Run 'systemctl daemon-reload' "
                         "to reload units.\n");
  EnableService(Nginx());
  EXPECT_EQ(TakeCalls(), (Calls{"systemctl status nginx", "systemctl daemon-reload"}));
}

TEST_F(RegistrationSerial, WithoutSystemdOnlyTheInitScriptIsRegistered) {
  std::filesystem::remove_all(root_("/etc/systemd/system"));
  EnableService(Nginx());
  EXPECT_TRUE(futils::FileExists(root_("/etc/init.d/nginx")));
  EXPECT_EQ(TakeCalls(), (Calls{"update-rc.d -f nginx defaults", "chkconfig --add nginx",
                                "chkconfig --level 345 nginx on"}));
}

TEST_F(RegistrationSerial, RefusedDefinitionWritesAndRunsNothing) {
  ServiceDefinition d = Nginx();
  // A line break would start a line of its own in the script and the unit, so CheckDefinition has
  // to refuse it.
  d.StopCmd += "\nrm -rf /";
  EnableService(d);
  // Called directly too, because it has a check of its own that EnableService would hide by
  // returning first.
  EnableSystemdService(d);
  EXPECT_FALSE(futils::FileExists(root_("/etc/init.d/nginx")));
  EXPECT_FALSE(futils::FileExists(root_("/etc/systemd/system/nginx.service")));
  // Empty rather than "1": the refusal comes before the flag is stored.
  EXPECT_EQ(Setting("EnableNginx"), "");
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(RegistrationSerial, MonitRuleReloadsMonitOnlyWhenChanged) {
  const ServiceDefinition d = Monitored(stubs_);
  EnableMonit(d);
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/monit/conf.d/APP_HCD.monitrc")), MonitRuleText(d));
  EXPECT_EQ(TakeCalls(), Calls{MonitReload()});
  EnableMonit(d);
  // The rule file was written again with the same text, so its checksum matched and monit was left
  // alone.
  EXPECT_EQ(TakeCalls(), Calls{});

  ServiceDefinition no_monit = d;
  // With a new name, the rule written above cannot be mistaken for one written here.
  no_monit.AppName = "APP_OTHER";
  no_monit.NoMonit = true;
  EnableMonit(no_monit);
  EXPECT_FALSE(futils::FileExists(root_("/etc/monit/conf.d/APP_OTHER.monitrc")));
}

TEST_F(RegistrationSerial, MonitrcThatIsNotAFileIsRemoved) {
  // The entry inside makes the directory non-empty, so only a recursive removal can delete it.
  std::filesystem::create_directories(root_("/etc/monit/monitrc/sub"));
  // The path must be the one under the test root, in quotes, as monitReload looks for exactly
  // that.
  testsupport::WriteFile(root_("/monit.out"),
                         "monit: '" + root_("/etc/monit/monitrc") + "' is not a file\n");
  EnableMonit(Monitored(stubs_));
  EXPECT_FALSE(futils::FileExists(root_("/etc/monit/monitrc")));
}

TEST_F(RegistrationSerial, UninstallRemovesEverything) {
  const ServiceDefinition d = Monitored(stubs_);
  EnableService(d);
  // This script stands in for the rsyslog init script, so that the restart is recorded.
  Stub(root_("/etc/init.d/rsyslog"), "");
  testsupport::WriteFile(root_("/etc/rsyslog.d/hcd.conf"), "# hcd\n");
  // Drops the calls made by EnableService.
  TakeCalls();

  ServiceUninstall(d);
  EXPECT_FALSE(futils::FileExists(root_("/etc/init.d/hcd")));
  EXPECT_FALSE(futils::FileExists(root_("/etc/systemd/system/hcd.service")));
  EXPECT_FALSE(futils::FileExists(root_("/etc/monit/conf.d/APP_HCD.monitrc")));
  EXPECT_FALSE(futils::FileExists(root_("/etc/rsyslog.d/hcd.conf")));
  EXPECT_EQ(Setting("EnableHcd"), "0");
  // The stop comes first and passes through the generated init script. The rsyslog restart and the
  // monit reload come last, each after its file was deleted.
  EXPECT_EQ(TakeCalls(), (Calls{"zelmar-phpfpm-service -hcd-stop",
                                "systemd-sysv-install disable hcd", "update-rc.d -f hcd remove",
                                "chkconfig --del hcd", "rsyslog restart", MonitReload()}));
}

TEST_F(RegistrationSerial, UninstallWithShortInitPathDoesNothing) {
  ServiceDefinition d = Monitored(stubs_);
  // Two characters is the longest path that is still ignored.
  d.InitPath = "/e";
  ServiceUninstall(d);
  // "0" here would mean that the flag was reset before the path was looked at.
  EXPECT_EQ(Setting("EnableHcd"), "");
  EXPECT_EQ(TakeCalls(), Calls{});
}

// Covers both entry points with a missing script, and the empty path, which is turned away before
// any lookup.
TEST_F(RegistrationSerial, RemovingAMissingScriptRunsNothing) {
  RemoveService("/etc/init.d/nginx-stats");
  RemoveServiceWithoutStop("/etc/init.d/nginx-stats");
  RemoveService("");
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(RegistrationSerial, RemoveServiceStopsUnregistersAndDeletes) {
  // The script is itself a stub, so its "stop" is recorded under the service's own name.
  Stub(root_("/etc/init.d/nginx-letsencrypt"), "");
  RemoveService("/etc/init.d/nginx-letsencrypt");
  EXPECT_FALSE(futils::FileExists(root_("/etc/init.d/nginx-letsencrypt")));
  EXPECT_EQ(TakeCalls(), (Calls{"nginx-letsencrypt stop", "systemctl disable nginx-letsencrypt",
                                "update-rc.d -f nginx-letsencrypt remove",
                                "chkconfig --del nginx-letsencrypt"}));
}

TEST_F(RegistrationSerial, ServiceNameReachesTheShellQuoted) {
  // Unquoted, the name would run ":>pwn" in the working directory.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // A redirection that got out of its quotes would create "pwn" in the current directory, where
  // the test looks for it.
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  const std::string path = "/etc/init.d/x;:>pwn";
  Stub(root_(path), "");
  RemoveService(path);
  // The first removal deleted the script, and RemoveServiceINIT needs one to stop.
  Stub(root_(path), "");
  RemoveServiceINIT(path);
  EXPECT_FALSE(futils::FileExists(root_("/pwn")));
  EXPECT_FALSE(futils::FileExists(root_(path)));
  // The first four calls come from RemoveService, the other four from RemoveServiceINIT. In each
  // the name arrives whole.
  EXPECT_EQ(TakeCalls(), (Calls{"x;:>pwn stop", "systemctl disable x;:>pwn",
                                "update-rc.d -f x;:>pwn remove", "chkconfig --del x;:>pwn",
                                "x;:>pwn stop", "systemd-sysv-install disable x;:>pwn",
                                "update-rc.d -f x;:>pwn remove", "chkconfig --del x;:>pwn"}));
  // The directory belongs to the whole process, and this root goes away with the test.
  ASSERT_EQ(::chdir(previous), 0);
}

}  // namespace
}  // namespace zelmarunix
