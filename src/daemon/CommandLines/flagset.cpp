/*
 * Parses command-line arguments into typed flags that were declared beforehand. Bool, Int and
 * String store a flag through Declare; Parse looks each argument up by name and lets Set convert
 * its text by kind, and the getters read the result. Parse answers nullopt to go on, 0 after
 * printing the help and 2 after an error. Flags set before an error keep their new values.
 */
#include "daemon/CommandLines/flagset.h"

#include <charconv>
#include <stdexcept>

namespace CommandLines {

// A repeated name is a mistake in the program, not in the user's input, so it throws instead of
// returning a message.
void FlagSet::Declare(std::string name, Kind kind, std::string help) {
  Flag flag;
  flag.kind = kind;
  flag.help = std::move(help);
  if (!flags_.emplace(std::move(name), std::move(flag)).second) {
    throw std::logic_error("flag declared twice");
  }
}

void FlagSet::Bool(std::string name, std::string help) {
  Declare(std::move(name), Kind::kBool, std::move(help));
}
void FlagSet::Int(std::string name, std::string help) {
  Declare(std::move(name), Kind::kInt, std::move(help));
}
void FlagSet::String(std::string name, std::string help) {
  Declare(std::move(name), Kind::kString, std::move(help));
}

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Takes an optional sign, then decimal or 0x digits: "-0x10" loses its sign and prefix, "10" is
// read in base 16, and the result is -16. A leading zero does not mean octal, so "010" is 10.
// Empty text, trailing characters and overflow give nullopt.
std::optional<std::int64_t> ParseInt(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // The negative range reaches one further. For that last value, 0 - value is computed unsigned,
  // where wrapping is defined, while negating it as a signed number would overflow.
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (value > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

// Answers an empty string on success, otherwise the message for the user; the flag keeps its old
// value then.
std::string FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      flag.b = *b;
      return {};
    }
    case Kind::kInt: {
      auto i = ParseInt(value);
      if (!i) return "invalid value \"" + value + "\" for flag -" + name + ": parse error";
      flag.i = *i;
      return {};
    }
    case Kind::kString:
      flag.s = value;
      return {};
  }
  return {};
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  rest_.clear();
  const auto fail = [&](const std::string& message) {
    std::fprintf(err, "%s\n%s", message.c_str(), Usage().c_str());
    return 2;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first word without a dash, or a lone "-", ends the flags; it and all that follows go to
    // rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Split at the first "=", so "-x=a=b" gives the value "a=b". "-x=" gives an empty value,
      // which is not the same as none.
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), err);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: "-debug false" turns debug on, and "false" ends the
    // flags.
    if (flag.kind == Kind::kBool && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it is, even when it begins with a dash.
      value = args[++i];
    }
    if (auto message = Set(name, flag, *value); !message.empty()) return fail(message);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

bool FlagSet::GetBool(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.b;
}

std::int64_t FlagSet::GetInt(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? 0 : it->second.i;
}

const std::string& FlagSet::GetString(std::string_view name) const {
  // The function returns a reference, so the answer for an unknown name needs an object that
  // outlives the call.
  static const std::string empty;
  auto it = flags_.find(name);
  return it == flags_.end() ? empty : it->second.s;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::kInt) out += " int";
    if (flag.kind == Kind::kString) out += " string";
    out += "\n    \t" + flag.help + "\n";
  }
  return out;
}

}  // namespace CommandLines
