// The automation API key commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/base64.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

TEST(SecretCommands, AutomationApiKeyOverTheBridge) {
  TempDir dir;
  const auto profile = dir.path() / "profile";
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "get_automation_api_key_status"), R"({"id":1,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(2, "save_automation_api_key", R"({"apiKey":"  abcdefgh  "})"),
            R"({"id":2,"ok":{"configured":true}})");

  const std::string text = test::read_text(profile / "automation" / "secrets" / "gemini-api.dpapi");
  // One line of canonical Base64: no line break, no white space, strict decoding.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n \t"), std::string::npos);
  EXPECT_TRUE(base64_decode(text));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "quillet" / "data-protection.key"));

  EXPECT_EQ(q.call(3, "save_automation_api_key", R"({"apiKey":"abcd efgh"})"),
            R"({"id":3,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(q.call(4, "save_automation_api_key", R"({"apiKey":"abcdefg"})"),
            R"({"id":4,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(q.call(5, "get_automation_api_key_status"), R"({"id":5,"ok":{"configured":true}})");
  EXPECT_EQ(q.call(6, "clear_automation_api_key"), R"({"id":6,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(7, "clear_automation_api_key"), R"({"id":7,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(8, "delete_gemini_api_key", R"({"id":"no-such-key"})"), R"({"id":8,"ok":[]})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
