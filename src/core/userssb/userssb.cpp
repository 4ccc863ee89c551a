/*
 * Looks up users and groups in the system's account database and runs groupadd or useradd for
 * those that are absent. Creating a user makes sure of its group first, because useradd takes an
 * existing group. After each program has run, the name is looked up again, since a zero exit
 * status alone does not count as success. The group functions and the program runners return
 * errors as text, while CreateUser logs them and returns false.
 */
#include "core/userssb/userssb.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <re2/re2.h>

#include <vector>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/log/log.h"

namespace userssb {

namespace {

constexpr std::chrono::seconds kLimit{5};

// The first character may be neither a dash nor a digit: "rp-x" fits, "-oops" and "1abc" do not,
// and the empty name fails too.
bool ValidName(std::string_view name) {
  static const RE2 re("^[a-z_][a-z0-9_-]*$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

futils::Result<> Run(std::vector<std::string> argv) {
  futils::RunOutcome run = futils::RunProcess({.argv = std::move(argv), .timeout = kLimit});
  if (run.timed_out) return futils::Fail("process timeout");
  if (run.ok()) return {};
  // Relies on one of the two errors being set whenever a run neither succeeded nor timed out. The
  // program's output follows in brackets, as in "exit status 9 [...]".
  const futils::Error& err = run.start_error ? *run.start_error : *run.wait_error;
  return futils::Wrap(fmt::format("{} [{}]", err.text(), run.output), err);
}

}  // namespace

bool GroupExists(std::string_view group) {
  const std::string name(group);
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  // A missing group is no error for getgrnam_r: it returns 0 and leaves found null, hence both
  // checks. A failed lookup also reads as absent.
  return ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

bool UserExists(std::string_view user) {
  const std::string name(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(65536);
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

futils::Result<> RunGroupAdd(std::string_view group) {
  if (!ValidName(group)) return futils::Fail(fmt::format("invalid group name [{}]", group));
  return Run({futils::FindProgram("groupadd"), std::string(group)});
}

futils::Result<> RunUserAdd(std::string_view shell, std::string_view group, std::string_view user) {
  const std::string useradd = futils::FindProgram("useradd");
  if (useradd.size() < 2) return futils::Fail("useradd not found");
  if (!ValidName(group)) return futils::Fail(fmt::format("invalid group name [{}]", group));
  if (!ValidName(user)) return futils::Fail(fmt::format("invalid user name [{}]", user));
  return Run({useradd, "-s", std::string(shell), "-g", std::string(group), std::string(user)});
}

futils::Result<> CreateGroup(std::string_view group) {
  // Comes before the name check, so a group that already exists is accepted even if its name does
  // not fit the pattern.
  if (GroupExists(group)) return {};
  if (!ValidName(group)) return futils::Fail(fmt::format("invalid group name [{}]", group));
  if (auto r = RunGroupAdd(group); !r) {
    return futils::Wrap(
        fmt::format("Unable to create group with {} with error {}", group, r.error().text()),
        r.error());
  }
  if (!GroupExists(group)) {
    return futils::Fail(fmt::format("[{}] Unable to create group {} without any error",
                                    futils::GetCalleRuntime(), group));
  }
  return {};
}

bool CreateUser(std::string_view user, std::string_view group, bool login_shell) {
  // An existing user is taken as it is; its group and shell are not compared with the arguments.
  if (UserExists(user)) return true;
  if (!ValidName(user)) {
    rplog::Error("{} invalid user name [{}]", futils::GetCalleRuntime(), user);
    return false;
  }
  // Must come before useradd, whose -g option needs a group that exists.
  if (auto r = CreateGroup(group); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    return false;
  }
  const std::string_view shell = login_shell ? "/bin/bash" : "/sbin/nologin";
  if (auto r = RunUserAdd(shell, group, user); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(),
                 fmt::format("Unable to create user with {}, {}, {} with error {}", shell, group,
                             user, r.error().text()));
    return false;
  }
  if (UserExists(user)) return true;
  rplog::Error("{} {}", futils::GetCalleRuntime(),
               fmt::format("Unable to create user with {}, {}, {}", shell, group, user));
  return false;
}

}  // namespace userssb
