// The automation API key commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

std::string call(Child& q, int id, std::string_view cmd, std::string_view args = "{}") {
  q.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
  return q.line().value_or("<no reply>");
}

TEST(SecretCommands, AutomationApiKeyOverTheBridge) {
  TempDir dir;
  const auto profile = dir.path() / "profile";
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(call(q, 1, "get_automation_api_key_status"), R"({"id":1,"ok":{"configured":false}})");
  EXPECT_EQ(call(q, 2, "save_automation_api_key", R"({"apiKey":"  abcdefgh  "})"),
            R"({"id":2,"ok":{"configured":true}})");

  std::ifstream in(profile / "automation" / "secrets" / "gemini-api.dpapi", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "quillet" / "data-protection.key"));

  EXPECT_EQ(call(q, 3, "save_automation_api_key", R"({"apiKey":"abcd efgh"})"),
            R"({"id":3,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(call(q, 4, "save_automation_api_key", R"({"apiKey":"abcdefg"})"),
            R"({"id":4,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(call(q, 5, "get_automation_api_key_status"), R"({"id":5,"ok":{"configured":true}})");
  EXPECT_EQ(call(q, 6, "clear_automation_api_key"), R"({"id":6,"ok":{"configured":false}})");
  EXPECT_EQ(call(q, 7, "clear_automation_api_key"), R"({"id":7,"ok":{"configured":false}})");
  EXPECT_EQ(call(q, 8, "delete_gemini_api_key", R"({"id":"no-such-key"})"), R"({"id":8,"ok":[]})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
