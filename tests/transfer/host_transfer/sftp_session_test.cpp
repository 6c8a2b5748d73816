#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "transfer/host_transfer/session.h"
#include "lib/uuid.h"
#include "ssh_server.h"
#include "support/missing_tool.h"

namespace quillet::transfer::host_transfer {
namespace {

using models::HostTransferProfile;
using models::TransferProtocol;

HostTransferProfile sftp_profile(std::uint16_t port, std::optional<std::string> key) {
  return {"sftp-test", "SFTP test", TransferProtocol::Sftp, "localhost", port, "", std::move(key)};
}

TEST(HostTransferErrors, StageCodesBusyRuleAndCheckForm) {
  EXPECT_EQ(host_transfer_stage_error("authentication", "Invalid response: [530] Login incorrect."),
            "quillet:automationHostTransferFailed|authentication: Invalid response: [530] Login incorrect.");
  // Busy only at connect and login, whatever the letter case of the reply.
  EXPECT_EQ(host_transfer_stage_error("authentication", "Invalid response: [530] MAXIMUM number of Clients"),
            "quillet:automationHostTransferBusy|authentication: Invalid response: [530] MAXIMUM number of Clients");
  EXPECT_EQ(host_transfer_stage_error("binary", "Invalid response: [530] maximum number of clients"),
            "quillet:automationHostTransferFailed|binary: Invalid response: [530] maximum number of clients");
  EXPECT_FALSE(is_ftp_busy_error("[421] maximum number of clients"));

  EXPECT_EQ(to_check_error("quillet:automationHostTransferFailed"), "quillet:hostTransferCheckFailed");
  EXPECT_EQ(to_check_error("quillet:automationHostTransferFailed|tls: x"), "quillet:hostTransferCheckFailed|tls: x");
  EXPECT_EQ(to_check_error("quillet:automationHostTransferFailedX"), "quillet:automationHostTransferFailedX");
  EXPECT_EQ(to_check_error("quillet:automationHostTransferBusy|connect: y"),
            "quillet:automationHostTransferBusy|connect: y");
}

TEST(HostTransferErrors, WaitEndsEarlyOnceCancelled) {
  std::stop_source cancelled;
  cancelled.request_stop();
  Status waited = wait_cancellable(std::chrono::seconds(5), cancelled.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "connector_cancelled");
  EXPECT_TRUE(wait_cancellable(std::chrono::milliseconds(10), std::stop_token()));
  // A stop in the middle of the wait ends it then, not at the end of the wait.
  std::stop_source later;
  std::thread stopper([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  waited = wait_cancellable(std::chrono::seconds(30), later.get_token());
  const auto waited_for = std::chrono::steady_clock::now() - began;
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "connector_cancelled");
  EXPECT_LT(waited_for, std::chrono::seconds(5));
}

TEST(HostTransferKeys, KeyCarriedOnlyToTheSameServer) {
  const std::string a = std::string(43, 'a') + "=";
  const std::string b = std::string(43, 'b') + "=";
  HostTransferProfile stored = sftp_profile(22, a);
  stored.host = "old.example.com";
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"same server keeps the given key", "old.example.com", 22, b, b},
      {"same server, no key", "old.example.com", 22, std::nullopt, std::nullopt},
      {"new host drops the stored key", "new.example.com", 22, a, std::nullopt},
      {"new port drops the stored key", "old.example.com", 2222, a, std::nullopt},
      {"new host keeps a new key", "new.example.com", 22, b, b},
  };
  for (const Case& c : cases) {
    HostTransferProfile draft = sftp_profile(c.port, c.key);
    draft.host = c.host;
    EXPECT_EQ(carry_host_key_on_update(draft, stored), c.expected) << c.what;
  }
  HostTransferProfile ftp = sftp_profile(21, a);
  ftp.protocol = TransferProtocol::Ftp;
  EXPECT_EQ(carry_host_key_on_update(ftp, std::nullopt), std::nullopt);
  EXPECT_EQ(carry_host_key_on_update(sftp_profile(22, a), std::nullopt), a);
}

class SftpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  HostTransferTarget target(std::optional<std::string> key, std::string password = test::sftp_password()) {
    return {sftp_profile(server_.port, std::move(key)), test::kSftpUser, std::move(password)};
  }
  test::SshServer server_;
  std::stop_source cancel_;
};

TEST_F(SftpSessionTest, LearnedKeyOpensSessionThatListsMakesFoldersAndUploads) {
  Result<std::string> key = learn_sftp_host_key(sftp_profile(server_.port, std::nullopt));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key.value().size(), 44u);

  Result<SftpSession> session = open_sftp_session(target(key.value()), cancel_.get_token());
  ASSERT_TRUE(session) << session.error();
  const std::string top = "quillet-sftp-test-" + new_uuid_v4();
  const std::filesystem::path home = "/home/quillet-sftp";
  ASSERT_TRUE(session.value().make_folder(top));
  ASSERT_TRUE(session.value().make_folder(top)) << "an existing folder is fine";
  ASSERT_TRUE(session.value().make_folder(top + "/b"));
  ASSERT_TRUE(session.value().make_folder(top + "/a"));
  ASSERT_TRUE(session.value().upload(top + "/photo.jpg", "jpeg bytes"));

  Result<std::vector<std::string>> folders = session.value().list_folders(top);
  ASSERT_TRUE(folders) << folders.error();
  std::vector<std::string> names = folders.value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << "files are not folders";
  std::ifstream uploaded(home / top / "photo.jpg");
  std::stringstream bytes;
  bytes << uploaded.rdbuf();
  EXPECT_EQ(bytes.str(), "jpeg bytes");
  EXPECT_FALSE(session.value().list_folders(top + "/missing"));
  session.value().close();
  std::error_code ec;
  std::filesystem::remove_all(home / top, ec);
}

TEST_F(SftpSessionTest, ForeignKeyFailsBeforeLoginAndBadPasswordAtAuthentication) {
  Result<SftpSession> wrong_key = open_sftp_session(target(server_.other_key()), cancel_.get_token());
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "quillet:automationHostTransferFailed|sftp-host-key: unexpected key for localhost");

  Result<SftpSession> no_key = open_sftp_session(target(std::nullopt), cancel_.get_token());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "quillet:automationHostTransferInvalid");

  Result<std::string> key = learn_sftp_host_key(sftp_profile(server_.port, std::nullopt));
  ASSERT_TRUE(key) << key.error();
  Result<SftpSession> bad_password = open_sftp_session(target(key.value(), "wrong"), cancel_.get_token());
  ASSERT_FALSE(bad_password);
  EXPECT_TRUE(bad_password.error().starts_with("quillet:automationHostTransferFailed|sftp-authentication: "))
      << bad_password.error();
}

TEST_F(SftpSessionTest, CancelledOpenTriesNothing) {
  cancel_.request_stop();
  Result<SftpSession> session = open_sftp_session(target(server_.other_key()), cancel_.get_token());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "connector_cancelled");
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
