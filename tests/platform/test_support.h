#pragma once
// Small helpers for the platform, tools and profile tests: an environment
// variable set for one scope, and a temporary folder removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include <unistd.h>

namespace quillet::test {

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
