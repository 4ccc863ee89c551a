// The command-line flag parser of the executable. Administrators and the
// appliance's scripts know its forms: one or two leading dashes, a value
// after "=" or as the next argument (a boolean only after "="), parsing
// stops at the first argument that is not a flag or after "--", an unknown
// flag or a bad value prints the message and the usage on standard error
// (status 2), "-h"/"-help" prints the usage (status 0).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CommandLines {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, std::string help);
  void Int(std::string name, std::string help);
  void String(std::string name, std::string help);

  // nullopt when the arguments parsed; else the exit status (0 after a
  // help request, 2 after an error), the messages written to `err`.
  std::optional<int> Parse(const std::vector<std::string>& args, std::FILE* err = stderr);

  bool GetBool(std::string_view name) const;
  std::int64_t GetInt(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  // The arguments after the last flag.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and every flag in name order with its help.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kInt, kString };
  struct Flag {
    Kind kind = Kind::kBool;
    std::string help;
    bool b = false;
    std::int64_t i = 0;
    std::string s;
  };
  void Declare(std::string name, Kind kind, std::string help);
  // Empty when the value was taken; else the error message.
  std::string Set(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace CommandLines
