// Makes sure a system user and its primary group exist, creating them with
// groupadd and useradd. The nginx permission pass creates "nginx" with it.
// Names must match ^[a-z_][a-z0-9_-]*$, so no name can pass as an option.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace userssb {

// True when the user exists at the end; failures are logged.
bool CreateUser(std::string_view user, std::string_view group, bool login_shell);
[[nodiscard]] futils::Result<> CreateGroup(std::string_view group);
bool GroupExists(std::string_view group);
bool UserExists(std::string_view user);

// groupadd GROUP / useradd -s SHELL -g GROUP USER: no shell, the fixed
// child environment, 5 seconds ("process timeout").
[[nodiscard]] futils::Result<> RunGroupAdd(std::string_view group);
[[nodiscard]] futils::Result<> RunUserAdd(std::string_view shell, std::string_view group,
                                          std::string_view user);

}  // namespace userssb
