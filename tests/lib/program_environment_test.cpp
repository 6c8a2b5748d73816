#include "lib/program_environment.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace quillet {
namespace {

TEST(ProgramEnvironment, KeepsEveryValueAsSetAndNothingAfterTheRead) {
  test::ScopedEnv empty("QUILLET_TEST_ENV_EMPTY", ""), equals("QUILLET_TEST_ENV_EQUALS", "a=b=c"),
      spaced("QUILLET_TEST_ENV_SPACED", "  x  "), unset("QUILLET_TEST_ENV_UNSET", std::nullopt);
  const ProgramEnvironment environment = read_program_environment();

  // Set but empty stays set: for QUILLET_DATA_DIR that is an error, not "unset".
  ASSERT_NE(environment.find("QUILLET_TEST_ENV_EMPTY"), nullptr);
  EXPECT_STREQ(environment.find("QUILLET_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(environment.value("QUILLET_TEST_ENV_EMPTY"), "");
  // Only the first "=" ends the name; the value is not trimmed.
  EXPECT_EQ(environment.value("QUILLET_TEST_ENV_EQUALS"), "a=b=c");
  EXPECT_EQ(environment.value("QUILLET_TEST_ENV_SPACED"), "  x  ");
  EXPECT_EQ(environment.find("QUILLET_TEST_ENV_UNSET"), nullptr);
  EXPECT_EQ(environment.value("QUILLET_TEST_ENV_UNSET"), std::nullopt);
  // Names are matched exactly.
  EXPECT_EQ(environment.find("quillet_test_env_equals"), nullptr);
  EXPECT_EQ(environment.find("QUILLET_TEST_ENV_EQUALS="), nullptr);

  // A variable changed later in the process changes nothing that was read.
  {
    test::ScopedEnv later("QUILLET_TEST_ENV_UNSET", "now");
    test::ScopedEnv changed("QUILLET_TEST_ENV_EQUALS", "other");
    EXPECT_EQ(environment.find("QUILLET_TEST_ENV_UNSET"), nullptr);
    EXPECT_EQ(environment.value("QUILLET_TEST_ENV_EQUALS"), "a=b=c");
  }
}

}  // namespace
}  // namespace quillet
