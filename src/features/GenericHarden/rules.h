// The constant data of the hardening block: the locations that refuse
// well-known probe paths and the families of request tests that each raise
// one flag variable.
#pragma once

#include <string_view>
#include <vector>

namespace GenericHarden {

// A family of tests: each rule line sets $<flag> to 1 on a match.
struct RuleFamily {
  std::string_view flag;  // "block_sql_injections"
  std::vector<std::string_view> rules;
};

// "\tlocation ~* \"...\" { return 444; }" lines.
const std::vector<std::string_view>& Locations();

const std::vector<RuleFamily>& Families();

}  // namespace GenericHarden
