#include "runner/automation_runner/run_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::runner::automation_runner {
namespace {

// The names are what the front end and the connectors see; each one names its
// mode and no other, and text that is no mode's name names none. Only the waited
// modes keep a final status for their owner.
TEST(RunModeTable, NamesEachModeOnceAndReadsNoOtherName) {
  const struct {
    RunMode mode;
    const char* name;
    bool waited;
  } modes[] = {
      {RunMode::job, "job", false},
      {RunMode::login, "login", false},
      {RunMode::destination_run, "destination_run", false},
      {RunMode::browser_session, "browser_session", true},
      {RunMode::browser_batch, "browser_batch", true},
      {RunMode::keyword_candidates, "keyword_candidates", true},
  };
  ASSERT_EQ(std::size(modes), kRunModes.size());
  for (const auto& m : modes) {
    EXPECT_EQ(run_mode_name(m.mode), m.name);
    EXPECT_EQ(run_mode_from_name(m.name), m.mode) << m.name;
    EXPECT_EQ(is_waited_run_mode(m.mode), m.waited) << m.name;
  }
  for (const char* other : {"", "Job", "login ", "destination-run", "browser"})
    EXPECT_EQ(run_mode_from_name(other), std::nullopt) << '"' << other << '"';
}

}  // namespace
}  // namespace quillet::runner::automation_runner
