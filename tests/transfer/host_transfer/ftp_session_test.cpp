#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ftp_server.h"
#include "transfer/host_transfer/folder_names.h"
#include "transfer/host_transfer/ftp_session.h"
#include "lib/uuid.h"
#include "support/missing_tool.h"

namespace quillet::transfer::host_transfer {
namespace {

class FtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  HostTransferTarget target(std::string password = test::sftp_password()) {
    return {{"ftp-test", "FTP test", models::TransferProtocol::Ftp, "localhost", server_.port, "", std::nullopt},
            test::kSftpUser,
            std::move(password)};
  }
  test::FtpServer server_;
  std::stop_token cancel_;
};

TEST_F(FtpSessionTest, LogsInAndListsThroughListWhereMlsdIsMissing) {
  const std::string top = "quillet-ftp-test-" + new_uuid_v4();
  const std::filesystem::path home = "/home/quillet-sftp";
  for (const char* name : {"b", "B", "a"}) std::filesystem::create_directories(home / top / name);
  test::write_text(home / top / "photo.jpg", "x");

  Result<FtpSession> session = open_ftp_session(target(), cancel_);
  ASSERT_TRUE(session) << session.error();
  bool entered = true;
  Result<FtpSession::Listing> mlsd = session.value().list(top, "MLSD", &entered);
  EXPECT_FALSE(mlsd) << "vsftpd has no MLSD";
  if (!mlsd) {
    EXPECT_TRUE(mlsd.error().starts_with("Invalid response: [5")) << mlsd.error();
  }
  EXPECT_TRUE(entered);
  Result<FtpSession::Listing> list = session.value().list(top, "LIST");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(collect_ftp_folder_names(list.value().lines, false), (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_FALSE(session.value().list(top + "/missing", "LIST", &entered));
  EXPECT_FALSE(entered);
  session.value().close();
  std::error_code ec;
  std::filesystem::remove_all(home / top, ec);
}

TEST_F(FtpSessionTest, WrongPasswordFailsAtAuthenticationWithTheReply) {
  Result<FtpSession> session = open_ftp_session(target("wrong"), cancel_);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("quillet:automationHostTransferFailed|authentication: Invalid response: [530] "))
      << session.error();
}

TEST_F(FtpSessionTest, RefusedTlsUpgradeFailsAtStageTls) {
  Result<FtpSession> session = open_ftps_session(target(), cancel_);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("quillet:automationHostTransferFailed|tls: ")) << session.error();
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
