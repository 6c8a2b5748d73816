/*
 * Checks the protection of small secrets with a key file in the user's configuration folder. The
 * first protect creates the key, later ones reuse it, and unprotect needs the same key and the
 * same entropy text. Failures share one coded error, whatever their cause. Each test has its own
 * temporary configuration folder, so it starts without a key.
 */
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
  RealFileIo io_;
  // Spelled out by hand rather than asked of the code under test, so the tests also pin where the
  // key file lies.
  std::filesystem::path key_path() const { return config_ / "quillet" / "data-protection.key"; }
  // Where the key of an environment with this XDG_CONFIG_HOME goes.
  static std::filesystem::path key_of(const test::TempDir& config) {
    return data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", config.path().string()}})).value();
  }
  // Only protecting is given the file access object, as it may have to write the key; unprotecting
  // just takes the path.
  Result<std::string> protect(std::string_view payload) { return protect_data(io_, key_of(config_), payload, kEntropy); }
  Result<std::string> unprotect(std::string_view blob, std::string_view entropy = kEntropy) {
    return unprotect_data(key_of(config_), blob, entropy);
  }
};

TEST_F(DataProtection, FirstProtectMakesPrivateKeyAndBlobsOpenOnlyWithSameKeyAndEntropy) {
  ASSERT_FALSE(std::filesystem::exists(key_path()));
  auto blob = protect("secret payload");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("secret payload"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // The mask drops the file type bits. The key is readable and writable by its owner alone, and
  // the folder checked below is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = unprotect(*blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "secret payload");

  // Another entropy, a flipped byte, a cut blob: all refused the same way.
  std::string damaged = *blob;
  // Flips a single bit in the middle of the blob; the changed blob must be refused, not opened to
  // altered text.
  damaged[damaged.size() / 2] ^= 1;
  for (auto result : {unprotect(*blob, "another-entropy-text-28chars"), unprotect(damaged),
                      unprotect(blob->substr(0, 20)), unprotect("")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  }

  // A second protect keeps the key; a blob under another key file fails to open.
  const auto key_before = std::filesystem::file_size(key_path());
  ASSERT_TRUE(protect("x"));
  EXPECT_EQ(std::filesystem::file_size(key_path()), key_before);
  test::TempDir other;
  // Gives the other folder a key of its own first. Without it the next call would fail for a
  // missing key and say nothing about a wrong one.
  ASSERT_TRUE(protect_data(io_, key_of(other), "x", kEntropy));
  auto foreign = unprotect_data(key_of(other), *blob, kEntropy);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(code_of(foreign.error()), "automationSecretProtect");
}

TEST_F(DataProtection, UnprotectWithoutKeyFailsAndMakesNoKey) {
  auto result = unprotect(std::string(64, 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  // A key made here could never open an existing blob, so a failed unprotect must leave no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(key_path()));
}

TEST_F(DataProtection, KeyFileOfWrongSizeIsAnErrorAndStaysAsItWas) {
  // No protect has run yet, so the folder for the planted key does not exist.
  std::filesystem::create_directories(key_path().parent_path());
  { std::ofstream(key_path()) << "short"; }
  auto result = protect("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "quillet:automationSecretProtect");
  // The five bytes of "short" are still there: a damaged key is reported, not replaced.
  EXPECT_EQ(std::filesystem::file_size(key_path()), 5u);
}

TEST_F(DataProtection, KeyPathFromXdgConfigHomeElseHome) {
  const std::string home = config_.path().string();
  struct Case {
    std::optional<std::string> xdg, home;
    // XDG_CONFIG_HOME counts only when it is an absolute path. Unset, empty or relative, it gives
    // way to .config under HOME, and when HOME is relative or unset too, there is no path at all.
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"/xdg", home, "/xdg/quillet/data-protection.key"},
      {std::nullopt, home, home + "/.config/quillet/data-protection.key"},
      {"", home, home + "/.config/quillet/data-protection.key"},
      {"relative", home, home + "/.config/quillet/data-protection.key"},
      {"relative", "also-relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}}));
    if (c.want) {
      ASSERT_TRUE(path) << c.xdg.value_or("<unset>");
      EXPECT_EQ(path->native(), *c.want);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), "quillet:automationSecretProtect");
    }
  }
}

}  // namespace
}  // namespace quillet::platform
