#pragma once
// A delivery fixture whose profile is then handed to the real program: the test sets
// the catalog up in process, lets go of it, and drives the program over its
// standard streams on the same profile.

#include <map>
#include <string>

#include "cloud/telemetry.h"
#include "commands/command_test_support.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet::testing {

class DeliveryProgramFixture : public CommandFixture<test::DeliveryJobFixture> {
 protected:
  // The profile is left to the program: nothing of this test keeps it open.
  void let_go_of_profile() {
    app_.reset();
    db_.close();
    services_.reset();
  }
  Child program(const std::map<std::string, std::string>& more_env = {}) {
    std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", (files_.path() / "config").string()},
                                           {cloud::kTelemetryOptOutVariable, "1"}};
    for (const auto& [name, value] : more_env) env[name] = value;
    return Child(QUILLET_BINARY, {}, env);
  }
};

}  // namespace quillet::testing
