#pragma once
// A scripted stand-in for the maker's cloud: an HTTPS fake on 127.0.0.1 that the
// program reaches under the name cloud.quillet.test, and a signing key pair whose
// public half the program trusts. The program learns of it through its start-up
// record (the test-build variables of base URL, signing key, CA file and connection
// route): a test adds them to the record it hands a context, or to a child
// program's environment. The test process's own environment is never changed.

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cloud/endpoint.h"
#include "lib/base64.h"
#include "lib/program_environment.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace quillet::test {

// A cloud that holds every answer until released.
using CloudStall = HeldRequests;

class FakeCloud {
 public:
  static constexpr const char* kHost = "cloud.quillet.test";

  FakeCloud() : tls_(make_test_tls(dir_.path(), {kHost})), server_(tls_) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    crypto_sign_keypair(public_key_, secret_key_);
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakeHttpServer& server() { return server_; }
  static std::string origin() { return std::string("https://") + kHost; }
  static std::string base_url() { return origin() + "/api/v1"; }
  // The key as the build holds it: Base64 and a line end.
  std::string public_key_text() const {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_)) + "\n";
  }
  // A detached Ed25519 signature of the bytes, Base64.
  std::string sign(const std::string& bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_key_);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }

  // The variables that point a program at this cloud.
  std::map<std::string, std::string> variables() const {
    return {{"QUILLET_TEST_CLOUD_BASE_URL", base_url()},
            {"QUILLET_TEST_CLOUD_SIGNING_KEY", public_key_text()},
            {"QUILLET_TEST_CLOUD_CA_FILE", tls_.ca_cert.string()},
            {"QUILLET_TEST_CLOUD_CONNECT_TO", std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_.port())}};
  }
  // `environment` with this cloud's variables added (replacing any of those names).
  ProgramEnvironment add_to(ProgramEnvironment environment) const {
    for (auto& [name, value] : variables()) environment.variables.insert_or_assign(name, value);
    return environment;
  }
  // The endpoint of a run whose record names this cloud, with `changes` applied to
  // the record first.
  cloud::CloudEndpoint endpoint(const std::map<std::string, std::string>& changes = {}) const {
    ProgramEnvironment environment = add_to({});
    for (auto& [name, value] : changes) environment.variables.insert_or_assign(name, value);
    return cloud::cloud_endpoint(environment);
  }

 private:
  TempDir dir_;
  TestTls tls_;
  FakeHttpServer server_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES]{};
};

}  // namespace quillet::test
