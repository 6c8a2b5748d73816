/*
 * Copies the process environment into a map and answers lookups from that copy.
 */
#include "lib/program_environment.h"

#include <unistd.h>

#include <string_view>

namespace quillet {

// The pointer refers into the map, so it is valid only while that entry exists unchanged.
const char* ProgramEnvironment::find(std::string_view name) const {
  auto found = variables.find(name);
  return found == variables.end() ? nullptr : found->second.c_str();
}

std::optional<std::string> ProgramEnvironment::value(std::string_view name) const {
  auto found = variables.find(name);
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

ProgramEnvironment read_program_environment() {
  ProgramEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Splitting at the first "=" turns "A=b=c" into "A" and "b=c"; emplace leaves an existing name
    // untouched.
    environment.variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace quillet
