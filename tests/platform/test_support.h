#pragma once
// Small helpers for the platform, tools and profile tests: a filled environment
// record, an environment variable set for one scope, and a temporary folder
// removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/program_environment.h"
#include "support/temp_dir.h"
#include <unistd.h>

namespace quillet::test {

// A record with the given variables; a nullopt value leaves the variable unset.
inline ProgramEnvironment environment_of(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> variables) {
  ProgramEnvironment environment;
  for (const auto& [name, value] : variables)
    if (value) environment.variables.insert_or_assign(name, *value);
  return environment;
}

class ScopedEnv {
 public:
  // value nullopt: the variable is removed for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};


}  // namespace quillet::test
