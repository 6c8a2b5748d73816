#include "platform/data_protection.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/errors.h"
#include "platform/test_support.h"

namespace quillet::platform {
namespace {

constexpr std::string_view kEntropy = "quillet-test-entropy-28chars";

std::string code_of(const std::string& error) { return std::string(coded_error_code(error)); }

class DataProtection : public ::testing::Test {
 protected:
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  std::filesystem::path key_path() const { return config_ / "quillet" / "data-protection.key"; }
};

TEST_F(DataProtection, FirstProtectMakesPrivateKeyAndBlobsOpenOnlyWithSameKeyAndEntropy) {
  ASSERT_FALSE(std::filesystem::exists(key_path()));
  auto blob = protect_data("secret payload", kEntropy);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("secret payload"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = unprotect_data(*blob, kEntropy);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "secret payload");

  // Another entropy, a flipped byte, a cut blob: all refused the same way.
  std::string damaged = *blob;
  damaged[damaged.size() / 2] ^= 1;
  for (auto result : {unprotect_data(*blob, "another-entropy-text-28chars"),
                      unprotect_data(damaged, kEntropy), unprotect_data(blob->substr(0, 20), kEntropy),
                      unprotect_data("", kEntropy)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  }

  // A second protect keeps the key; a blob under another key file fails to open.
  const auto key_before = std::filesystem::file_size(key_path());
  ASSERT_TRUE(protect_data("x", kEntropy));
  EXPECT_EQ(std::filesystem::file_size(key_path()), key_before);
  test::TempDir other;
  test::ScopedEnv other_xdg{"XDG_CONFIG_HOME", other.path().string()};
  ASSERT_TRUE(protect_data("x", kEntropy));
  auto foreign = unprotect_data(*blob, kEntropy);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(code_of(foreign.error()), "automationSecretProtect");
}

TEST_F(DataProtection, UnprotectWithoutKeyFailsAndMakesNoKey) {
  auto result = unprotect_data(std::string(64, 1), kEntropy);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  EXPECT_FALSE(std::filesystem::exists(key_path()));
}

TEST_F(DataProtection, KeyFileOfWrongSizeIsAnErrorAndStaysAsItWas) {
  std::filesystem::create_directories(key_path().parent_path());
  { std::ofstream(key_path()) << "short"; }
  auto result = protect_data("x", kEntropy);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  EXPECT_EQ(std::filesystem::file_size(key_path()), 5u);
}

TEST_F(DataProtection, FallsBackToHomeConfig) {
  test::ScopedEnv no_xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv home{"HOME", config_.path().string()};
  auto path = data_protection_key_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, config_ / ".config" / "quillet" / "data-protection.key");
}

}  // namespace
}  // namespace quillet::platform
