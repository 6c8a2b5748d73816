#pragma once
// The process environment as the program read it once at start-up. Modules take
// it, or the one value they use, from their caller instead of reading the
// environment themselves, so a test fills it directly and a variable changed
// later in the process changes nothing.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

struct ProgramEnvironment {
  // Every variable set at start-up by name; a variable set to "" is kept as "".
  std::map<std::string, std::string, std::less<>> variables;

  // The value, or nullptr when the variable was not set (as getenv answers).
  const char* find(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
};

// The process environment now; where a name appears twice the first one counts,
// as getenv has it. The program's start-up calls it once.
ProgramEnvironment read_program_environment();

}  // namespace quillet
