/*
 * Opens FTP, FTPS and SFTP sessions directly, below the connection check, and looks at login,
 * listing and the stage named in errors. The fixture tests talk to a vsftpd without TLS settings,
 * while the last test uses scripted servers that fall silent and stops the open from another
 * thread. Sessions come back as results, so a test has to see success before it takes the value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "fake_ftp.h"
#include "ftp_server.h"
#include "transfer/host_transfer/folder_names.h"
#include "transfer/host_transfer/ftp_session.h"
#include "lib/uuid.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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
  // A new name for each run, so folders left by another run cannot mix into the listing.
  const std::string top = "quillet-ftp-test-" + new_uuid_v4();
  const std::filesystem::path home = "/home/quillet-sftp";
  for (const char* name : {"b", "B", "a"}) std::filesystem::create_directories(home / top / name);
  test::write_text(home / top / "photo.jpg", "x");

  Result<FtpSession> session = open_ftp_session(target(), cancel_);
  ASSERT_TRUE(session) << session.error();
  // Tells two failures apart: the folder could not be entered, or it was entered and the listing
  // command failed. MLSD fails here with `entered` true, so asking again with LIST makes sense.
  bool entered = true;
  Result<FtpSession::Listing> mlsd = session.value().list(top, "MLSD", &entered);
  EXPECT_FALSE(mlsd) << "vsftpd has no MLSD";
  if (!mlsd) {
    // Only the first digit is fixed: a 5xx reply is a permanent refusal, whichever code the server
    // picks.
    EXPECT_TRUE(mlsd.error().starts_with("Invalid response: [5")) << mlsd.error();
  }
  EXPECT_TRUE(entered);
  Result<FtpSession::Listing> list = session.value().list(top, "LIST");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(collect_ftp_folder_names(list.value().lines, false), (std::vector<std::string>{"a", "B", "b"}));
  // The same session goes on after the failed MLSD, and now the folder itself is what fails.
  EXPECT_FALSE(session.value().list(top + "/missing", "LIST", &entered));
  EXPECT_FALSE(entered);
  session.value().close();
  // Every step went over the one control connection of the open.
  const std::string log = server_.log();
  // Counts the logins in the server's log. A session that reconnected for each listing would show
  // more than one.
  std::size_t logins = 0;
  for (std::size_t at = log.find("OK LOGIN"); at != std::string::npos; at = log.find("OK LOGIN", at + 1)) ++logins;
  EXPECT_EQ(logins, 1u) << log;
  std::error_code ec;
  // The error code form does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(home / top, ec);
}

TEST_F(FtpSessionTest, WrongPasswordFailsAtAuthenticationWithTheReply) {
  Result<FtpSession> session = open_ftp_session(target("wrong"), cancel_);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("quillet:automationHostTransferFailed|authentication: Invalid response: [530] "))
      << session.error();
}

TEST_F(FtpSessionTest, RefusedTlsUpgradeFailsAtStageTls) {
  // `server_` was started without TLS settings, so it refuses the upgrade, and the open must fail
  // there, not go on to log in unencrypted.
  Result<FtpSession> session = open_ftps_session(target(), cancel_);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("quillet:automationHostTransferFailed|tls: ")) << session.error();
}

// A server that takes the connection and never says a word: each opener waits on it
// (for the FTP greeting, or the SSH banner) until a stop from another thread ends
// the open at once, well before its 10 s time limit. So does one that answers AUTH
// TLS and never the client's hello, which curl waits for inside a call that its stop
// does not reach, until its 20 s connect limit.
TEST(HostTransferOpeners, AStopEndsAnOpenThatWaitsOnASilentServer) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const std::filesystem::path hello = dir / "hello";
  test::FakeFtp silent("silent");
  test::FakeFtp tls_hello("tls-hello", {hello.string()});
  for (const test::FakeFtp* server : {&silent, &tls_hello})
    if (!server->skip_reason.empty()) QUILLET_SKIP_MISSING(server->skip_reason);
  // The pause between attempts returns at once, and the 10 s limit lies far above the 1 s allowed
  // below, so running into the limit cannot pass for a stop.
  const OpenTiming timing{[](std::chrono::milliseconds, std::stop_token) -> Status { return {}; },
                          std::chrono::seconds(10)};
  const auto target = [](const test::FakeFtp& server) {
    // 43 characters and "=" have the length of a base64 SHA-256, which gives the SFTP open a host
    // key of the usual form. No server here gets far enough to be compared with it.
    return HostTransferTarget{{"silent", "Silent", models::TransferProtocol::Ftp, "localhost", server.port, "",
                               std::string(43, 'A') + "="},
                              "user",
                              "pw"};
  };
  // The openers return different session types. Reducing each result to its error, or to success,
  // lets them share one table.
  const auto status = [](auto result) -> Status {
    if (!result) return result.take_error();
    return {};
  };
  struct Case {
    const char* name;
    std::function<Status(std::stop_token)> open;
    std::function<bool()> waiting;  // none: the open waits from its start
  };
  const std::vector<Case> cases = {
      {"ftp", [&](std::stop_token stop) { return status(open_ftp_session(target(silent), stop, timing)); }, {}},
      {"ftps", [&](std::stop_token stop) { return status(open_ftps_session(target(silent), stop, timing)); }, {}},
      {"sftp", [&](std::stop_token stop) { return status(open_sftp_session(target(silent), stop, timing)); }, {}},
      {"ftps tls hello",
       [&](std::stop_token stop) { return status(open_ftps_session(target(tls_hello), stop, timing)); },
       [&] { return std::filesystem::exists(hello); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // `open` is captured by reference, which holds because `cases` outlives the future, and the
    // destructor of a future from `std::async` waits for its task, even when an ASSERT leaves the
    // test early.
    std::future<Status> pending = std::async(std::launch::async, [&open = c.open, token = stop.get_token()] {
      return open(token);
    });
    // Stopping before the hello has arrived would test an earlier wait. The server creates the
    // marker file once it has read the first byte of the hello.
    if (c.waiting) {
      ASSERT_TRUE(test::wait_until(c.waiting, 30s)) << "the open did not reach its wait";
    }
    // Still running after 300 ms shows that the open is really waiting; an open that failed at
    // once would otherwise look like a quick stop.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the open did not wait";
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    // Up to 5 s to finish at all, so a hang is reported as such; the next line then holds the stop
    // to 1 s.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    const Status opened = pending.get();
    ASSERT_FALSE(opened);
    // The bare text, without the prefix and stage of a failed connection, so a caller can tell a
    // stop from a failure.
    EXPECT_EQ(opened.error(), "connector_cancelled");
  }
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
