#pragma once
// Small helpers for the platform, tools and profile tests: a filled environment
// record, an environment variable set for one scope, the process's trusted
// certificates for one scope, and a temporary folder removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/http.h"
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

// For the scope, this process's HTTP and FTPS handles trust `ca_file` as they do
// after a start-up whose record has SSL_CERT_FILE set to it (nullopt: not set).
class ScopedCaFile {
 public:
  explicit ScopedCaFile(const std::optional<std::string>& ca_file) : old_(http::openssl_default_ca_locations()) {
    http::set_openssl_ca_locations(http::openssl_ca_locations(environment_of({{"SSL_CERT_FILE", ca_file}})));
  }
  ~ScopedCaFile() { http::set_openssl_ca_locations(old_); }
  ScopedCaFile(const ScopedCaFile&) = delete;
  ScopedCaFile& operator=(const ScopedCaFile&) = delete;

 private:
  http::CaLocations old_;
};


}  // namespace quillet::test
