#include "transfer/host_transfer/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/repository/repository_test_support.h"
#include "fake_ftp.h"
#include "ftp_server.h"
#include "home_folder.h"
#include "transfer/host_transfer/profiles.h"
#include "lib/uuid.h"
#include "platform/test_support.h"
#include "ssh_server.h"
#include "support/missing_tool.h"
#include "test_ca.h"

namespace quillet::transfer::host_transfer {
namespace {

using automation_secrets::SecretLocks;
using automation_secrets::SecretStore;
using db::testing::ok;
using models::HostTransferDraftInput;
using models::HostTransferProfileInput;
using Names = std::vector<std::string>;

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

using test::HomeFolder;

class HostTransferConnectionTest : public db::testing::RepositoryFixture {
 protected:
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  SecretLocks locks_;
  std::vector<std::chrono::milliseconds> waits_;
  OpenTiming timing_{[this](std::chrono::milliseconds wait, const std::atomic<bool>&) -> Status {
                       waits_.push_back(wait);
                       return {};
                     },
                     kIoTimeout};

  SecretStore store() { return SecretStore{services().profile().automation_secrets_dir(), locks_}; }

  static HostTransferDraftInput draft(const std::string& protocol, std::uint16_t port,
                                      std::optional<std::string> key = std::nullopt, std::string dir = "",
                                      std::string password = test::sftp_password()) {
    return {HostTransferProfileInput{"Check", "Check", protocol, "localhost", port, std::move(dir), std::move(key),
                                     std::nullopt},
            test::kSftpUser, std::move(password)};
  }
  Result<models::HostTransferCheckResult> check(const HostTransferDraftInput& d) {
    return check_host_transfer_connection(pool(), store(), d, timing_);
  }
  Result<models::HostTransferFolderListing> list(const HostTransferDraftInput& d, std::string_view path) {
    return list_remote_folders(pool(), store(), d, path, timing_);
  }
  // Stores the draft's profile with the test user's login.
  void save(const HostTransferDraftInput& d) {
    ok(upsert_host_transfer_profile(pool(), store(), d.profile));
    ok(store_host_transfer_credentials(pool(), store(), "check", test::kSftpUser, test::sftp_password()));
  }
};

// ---------------------------------------------------------------------------
// Before any connection

TEST_F(HostTransferConnectionTest, DraftAndLoginRulesFailBeforeConnecting) {
  const std::uint16_t nobody = test::free_loopback_port();
  HostTransferDraftInput bad = draft("FTP", nobody);
  EXPECT_EQ(error_of(check(bad)), "quillet:hostTransferDraftInvalid");
  for (const char* path : {"a/../b", "..", "a\\b", "a\tb"})
    EXPECT_EQ(error_of(list(draft("ftp", nobody), path)), "quillet:hostTransferDraftInvalid") << path;
  HostTransferDraftInput blank_user = draft("ftp", nobody);
  blank_user.username = "   ";
  EXPECT_EQ(error_of(check(blank_user)), "quillet:hostTransferCredentialsRequired");
  EXPECT_EQ(error_of(check(draft("ftp", nobody, std::nullopt, "", ""))), "quillet:hostTransferCredentialsRequired");
  EXPECT_TRUE(waits_.empty());

  // A saved login goes only to the server it was saved for.
  save(draft("ftps-explicit", nobody));
  struct Case {
    const char* what;
    HostTransferDraftInput d;
  };
  HostTransferDraftInput other_host = draft("ftps-explicit", nobody, std::nullopt, "", "");
  other_host.profile.host = "127.0.0.1";
  HostTransferDraftInput other_user = draft("ftps-explicit", nobody, std::nullopt, "", "");
  other_user.username = "someone-else";
  const Case refused[] = {
      {"in clear", draft("ftp", nobody, std::nullopt, "", "")},
      {"other port", draft("ftps-explicit", static_cast<std::uint16_t>(nobody + 1), std::nullopt, "", "")},
      {"other host", other_host},
      {"other user", other_user},
  };
  for (const Case& c : refused)
    EXPECT_EQ(error_of(check(c.d)), "quillet:hostTransferCredentialsRequired") << c.what;
  // The same server with the saved login gets as far as the network.
  EXPECT_TRUE(error_of(check(draft("ftps-explicit", nobody, std::nullopt, "", "")))
                  .starts_with("quillet:hostTransferCheckFailed|connect: Connection error: "));
}

// ---------------------------------------------------------------------------
// SFTP against a loopback sshd

class SftpCheck : public HostTransferConnectionTest {
 protected:
  void SetUp() override {
    HostTransferConnectionTest::SetUp();
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  test::SshServer server_;
};

TEST_F(SftpCheck, LearnsTheKeyThenVerifiesItAndProbesTheFolder) {
  HomeFolder home;
  home.add("sub/inner");
  home.add("sub/B");
  models::HostTransferCheckResult first = ok(check(draft("sftp", server_.port, std::nullopt, home.name())));
  EXPECT_TRUE(first.host_key_discovered);
  ASSERT_TRUE(first.host_key_sha256);
  EXPECT_EQ(first.host_key_sha256->size(), 44u);
  EXPECT_TRUE(first.directory_exists);
  EXPECT_EQ(first.remote_directory, home.name());

  models::HostTransferCheckResult second =
      ok(check(draft("sftp", server_.port, first.host_key_sha256, "/" + home.name() + "/missing/")));
  EXPECT_FALSE(second.host_key_discovered);
  EXPECT_EQ(second.host_key_sha256, first.host_key_sha256);
  EXPECT_FALSE(second.directory_exists);
  EXPECT_EQ(second.remote_directory, home.name() + "/missing");

  models::HostTransferFolderListing listing =
      ok(list(draft("sftp", server_.port, first.host_key_sha256), "  /" + home.name() + "/sub/  "));
  EXPECT_EQ(listing.path, home.name() + "/sub");
  EXPECT_EQ(listing.folders, (Names{"B", "inner"}));
  EXPECT_FALSE(listing.truncated);
  EXPECT_FALSE(listing.host_key_discovered);
  EXPECT_TRUE(error_of(list(draft("sftp", server_.port, first.host_key_sha256), home.name() + "/missing"))
                  .starts_with("quillet:hostTransferFolderMissing|" + home.name() + "/missing: "));
}

TEST_F(SftpCheck, AnotherKeyFailsAfterThreeAttempts) {
  EXPECT_EQ(error_of(check(draft("sftp", server_.port, server_.other_key()))),
            "quillet:hostTransferCheckFailed|sftp-host-key: unexpected key for localhost");
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)}));
}

TEST_F(SftpCheck, SavedLoginIsVerifiedAgainstTheStoredKey) {
  const std::string key = *ok(check(draft("sftp", server_.port))).host_key_sha256;
  // Stored with the right key: a keyless draft with the saved login uses it.
  save(draft("sftp", server_.port, key));
  models::HostTransferCheckResult result = ok(check(draft("sftp", server_.port, std::nullopt, "", "")));
  EXPECT_FALSE(result.host_key_discovered);
  EXPECT_EQ(result.host_key_sha256, key);
  // Stored with another key: the saved password is not sent to a server with a new key.
  save(draft("sftp", server_.port, server_.other_key()));
  EXPECT_EQ(error_of(check(draft("sftp", server_.port, std::nullopt, "", ""))),
            "quillet:hostTransferCheckFailed|sftp-host-key: unexpected key for localhost");
}

// ---------------------------------------------------------------------------
// FTP and FTPS

class FtpCheck : public HostTransferConnectionTest {
 protected:
  void SetUp() override {
    HostTransferConnectionTest::SetUp();
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  test::FtpServer server_;
};

TEST_F(FtpCheck, LogsInProbesAndListsThroughList) {
  HomeFolder home;
  for (const char* name : {"b", "B", "a"}) home.add(name);
  test::write_text(home.path() / "photo.jpg", "x");

  models::HostTransferCheckResult found = ok(check(draft("ftp", server_.port, std::nullopt, home.name())));
  EXPECT_TRUE(found.directory_exists);
  EXPECT_EQ(found.host_key_sha256, std::nullopt);
  EXPECT_FALSE(ok(check(draft("ftp", server_.port, std::nullopt, home.name() + "/none"))).directory_exists);

  models::HostTransferFolderListing listing = ok(list(draft("ftp", server_.port), "/" + home.name() + "/"));
  EXPECT_EQ(listing.path, home.name());
  EXPECT_EQ(listing.folders, (Names{"a", "B", "b"}));
  EXPECT_TRUE(error_of(list(draft("ftp", server_.port), home.name() + "/none"))
                  .starts_with("quillet:hostTransferFolderMissing|" + home.name() + "/none: Invalid response: [550] "));
}

TEST_F(FtpCheck, WrongPasswordFailsAtAuthenticationAfterShortWaits) {
  EXPECT_TRUE(error_of(check(draft("ftp", server_.port, std::nullopt, "", "wrong")))
                  .starts_with("quillet:hostTransferCheckFailed|authentication: Invalid response: [530] "));
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)}));
}

TEST_F(FtpCheck, SavedLoginForTheSameServer) {
  save(draft("ftp", server_.port));
  EXPECT_TRUE(ok(check(draft("ftp", server_.port, std::nullopt, "", ""))).directory_exists);
}

class FtpsCheck : public HostTransferConnectionTest {
 protected:
  void SetUp() override {
    HostTransferConnectionTest::SetUp();
    if (!ca_.made) QUILLET_SKIP_MISSING("openssl could not make the test certificates");
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  test::TestCa ca_;
  test::FtpServer server_{ca_.vsftpd_config()};
};

TEST_F(FtpsCheck, TrustedCertificatePassesAndUntrustedFailsAtTls) {
  HomeFolder home;
  home.add("x");
  {
    test::ScopedEnv trust{"SSL_CERT_FILE", (ca_.dir / "ca.pem").string()};
    EXPECT_TRUE(ok(check(draft("ftps-explicit", server_.port, std::nullopt, home.name()))).directory_exists);
    EXPECT_EQ(ok(list(draft("ftps-explicit", server_.port), home.name())).folders, (Names{"x"}));
  }
  EXPECT_TRUE(error_of(check(draft("ftps-explicit", server_.port)))
                  .starts_with("quillet:hostTransferCheckFailed|tls: Secure error: "));
}

// ---------------------------------------------------------------------------
// Scripted servers

TEST_F(HostTransferConnectionTest, BusyServerWaitsFiveAndTenSeconds) {
  test::FakeFtp server("busy");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  EXPECT_EQ(error_of(check(draft("ftp", server.port))),
            "quillet:automationHostTransferBusy|authentication: Invalid response: [530] Sorry, the MAXIMUM number of "
            "clients (5) from your host are already connected.");
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(10)}));
}

TEST_F(HostTransferConnectionTest, SilentGreetingTimesOutAtConnect) {
  test::FakeFtp server("silent");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  timing_.io_timeout = std::chrono::seconds(1);
  const std::string error = error_of(check(draft("ftp", server.port)));
  EXPECT_TRUE(error.starts_with("quillet:hostTransferCheckFailed|connect: ")) << error;
}

TEST_F(HostTransferConnectionTest, MlsdListingIsCappedAtFiveHundred) {
  test::TempDir root;
  for (int i = 0; i < 501; ++i) std::filesystem::create_directories(root / "top" / fmt::format("f{:03}", i));
  std::filesystem::create_directories(root / "top" / "F000");
  test::FakeFtp server("mlsd", root.path(), "user", "pw");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  HostTransferDraftInput d = draft("ftp", server.port, std::nullopt, "", "pw");
  d.username = "user";
  models::HostTransferFolderListing listing = ok(list(d, "top"));
  ASSERT_EQ(listing.folders.size(), 500u);
  EXPECT_TRUE(listing.truncated);
  EXPECT_EQ(listing.folders[0], "F000");
  EXPECT_EQ(listing.folders[1], "f000");
  EXPECT_EQ(listing.folders[499], "f498");
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
