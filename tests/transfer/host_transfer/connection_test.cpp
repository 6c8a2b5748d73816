/*
 * Drives the connection check and the remote folder listing against real and scripted servers on
 * loopback, and compares error texts, results and retry waits exactly or by prefix. The base
 * fixture turns a draft into a call through `check` and `list`, and replaces the pause between
 * attempts with one that records its length, so retries cost no time and can be asserted. Derived
 * fixtures add an sshd, a vsftpd, a vsftpd with TLS, or two servers whose logs are searched. A
 * server that could not start leaves a skip reason, which has to be looked at before its port is
 * used. Drafts with an empty password rely on a login that `save` stored earlier in the same test.
 */
#include "transfer/host_transfer/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/repository/repository_test_support.h"
#include "fake_ftp.h"
#include "ftp_server.h"
#include "home_folder.h"
#include "platform/data_protection.h"
#include "transfer/host_transfer/profiles.h"
#include "lib/never_stopped.h"
#include "lib/uuid.h"
#include "platform/test_support.h"
#include "ssh_server.h"
#include "support/missing_tool.h"
#include "support/result_text.h"
#include "test_ca.h"

namespace quillet::transfer::host_transfer {
namespace {

using automation_secrets::SecretLocks;
using automation_secrets::SecretStore;
using db::testing::ok;
using models::HostTransferDraftInput;
using models::HostTransferProfileInput;
using Names = std::vector<std::string>;
using test::error_of;

using test::HomeFolder;

class HostTransferConnectionTest : public db::testing::RepositoryFixture {
 protected:
  // Declared before `xdg_`, whose initializer reads this path; members are built in declaration
  // order.
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  SecretLocks locks_;
  // The pauses asked for between attempts, in order. Two entries mean three attempts, and an empty
  // list means no retry was asked for.
  std::vector<std::chrono::milliseconds> waits_;
  // Returns success at once instead of sleeping, so a check that would pause 5 s and then 10 s
  // still ends quickly. The lambda keeps `this`, and the tests may change the other half, the I/O
  // time limit, before a call.
  OpenTiming timing_{[this](std::chrono::milliseconds wait, std::stop_token) -> Status {
                       waits_.push_back(wait);
                       return {};
                     },
                     kIoTimeout};

  // Builds a new store for each call over the same directory, key path and `locks_`, so what
  // `save` writes through one store can be read through the next.
  SecretStore store() {
    return SecretStore{services().profile().automation_secrets_dir(), locks_,
                       platform::data_protection_key_path(services().environment()), services().file_io()};
  }

  // The defaults give a complete login with no host key and no folder. Passing "" as the password
  // makes the draft depend on a saved login.
  static HostTransferDraftInput draft(const std::string& protocol, std::uint16_t port,
                                      std::optional<std::string> key = std::nullopt, std::string dir = "",
                                      std::string password = test::sftp_password()) {
    return {HostTransferProfileInput{"Check", "Check", protocol, "localhost", port, std::move(dir), std::move(key),
                                     std::nullopt},
            test::kSftpUser, std::move(password)};
  }
  Result<models::HostTransferCheckResult> check(const HostTransferDraftInput& d) {
    return check_host_transfer_connection(pool(), store(), d, never_stopped(), timing_);
  }
  Result<models::HostTransferFolderListing> list(const HostTransferDraftInput& d, std::string_view path) {
    return list_remote_folders(pool(), store(), d, path, never_stopped(), timing_);
  }
  // Stores the draft's profile with the test user's login.
  void save(const HostTransferDraftInput& d) {
    // The profile goes in first, then the login under its lower-case "check", although the draft
    // spells it "Check". Calling this again with another draft replaces the stored profile, which
    // the host key tests use to swap the key.
    ok(upsert_host_transfer_profile(pool(), store(), d.profile));
    ok(store_host_transfer_credentials(pool(), store(), "check", test::kSftpUser, test::sftp_password()));
  }
};

// ---------------------------------------------------------------------------
// Before any connection

TEST_F(HostTransferConnectionTest, DraftAndLoginRulesFailBeforeConnecting) {
  // No server of this test listens here, so a draft that slipped past the rules would fail with a
  // connect error instead of the errors expected below.
  const std::uint16_t nobody = test::free_loopback_port();
  HostTransferDraftInput bad = draft("FTP", nobody);
  EXPECT_EQ(error_of(check(bad)), "quillet:hostTransferDraftInvalid");
  // A parent step, a backslash and a control character are each refused, with the same error as
  // the upper-case protocol above.
  for (const char* path : {"a/../b", "..", "a\\b", "a\tb"})
    EXPECT_EQ(error_of(list(draft("ftp", nobody), path)), "quillet:hostTransferDraftInvalid") << path;
  HostTransferDraftInput blank_user = draft("ftp", nobody);
  // A user name of spaces alone counts as missing, although a password is given.
  blank_user.username = "   ";
  EXPECT_EQ(error_of(check(blank_user)), "quillet:hostTransferCredentialsRequired");
  EXPECT_EQ(error_of(check(draft("ftp", nobody, std::nullopt, "", ""))), "quillet:hostTransferCredentialsRequired");
  // A failed connection would have left retry waits here, 500 ms first.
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
  // The first case keeps host, port and user but drops TLS, so a password saved for an encrypted
  // connection is not sent over a plain one.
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
  // The server is a member, so it has already been started, or has given up with a reason, when
  // this runs. Each test gets a new fixture object and with it a server of its own.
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
  // With no key in the draft the check accepts the one the server shows and hands it back, for the
  // caller to pin in later drafts.
  models::HostTransferCheckResult first = ok(check(draft("sftp", server_.port, std::nullopt, home.name())));
  EXPECT_TRUE(first.host_key_discovered);
  ASSERT_TRUE(first.host_key_sha256);
  // A SHA-256 digest has 32 bytes; base64 turns each 3 bytes into 4 characters, padding the last
  // group, so 11 groups make 44.
  EXPECT_EQ(first.host_key_sha256->size(), 44u);
  EXPECT_TRUE(first.directory_exists);
  EXPECT_EQ(first.remote_directory, home.name());

  // A missing folder is a result here, not an error. The path comes back without its outer
  // slashes: "/home-folder/missing/" is reported as "home-folder/missing".
  models::HostTransferCheckResult second =
      ok(check(draft("sftp", server_.port, first.host_key_sha256, "/" + home.name() + "/missing/")));
  EXPECT_FALSE(second.host_key_discovered);
  EXPECT_EQ(second.host_key_sha256, first.host_key_sha256);
  EXPECT_FALSE(second.directory_exists);
  EXPECT_EQ(second.remote_directory, home.name() + "/missing");

  // Blanks around the path go as well as the slashes, and the listing reports the cleaned path.
  models::HostTransferFolderListing listing =
      ok(list(draft("sftp", server_.port, first.host_key_sha256), "  /" + home.name() + "/sub/  "));
  EXPECT_EQ(listing.path, home.name() + "/sub");
  EXPECT_EQ(listing.folders, (Names{"B", "inner"}));
  EXPECT_FALSE(listing.truncated);
  EXPECT_FALSE(listing.host_key_discovered);
  // Unlike the check, a listing has nothing to return for a missing folder, so it fails, and the
  // error carries the path.
  EXPECT_TRUE(error_of(list(draft("sftp", server_.port, first.host_key_sha256), home.name() + "/missing"))
                  .starts_with("quillet:hostTransferFolderMissing|" + home.name() + "/missing: "));
}

TEST_F(SftpCheck, AnotherKeyFailsAfterThreeAttempts) {
  // The draft pins a key that this server does not have, so the connection fails at the host key
  // stage even though the login itself is right.
  EXPECT_EQ(error_of(check(draft("sftp", server_.port, server_.other_key()))),
            "quillet:hostTransferCheckFailed|sftp-host-key: unexpected key for localhost");
  // 500 ms after the first attempt and 1000 ms after the second; the third failure is final and
  // adds no wait.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)}));
}

TEST_F(SftpCheck, SavedLoginIsVerifiedAgainstTheStoredKey) {
  const std::string key = *ok(check(draft("sftp", server_.port))).host_key_sha256;
  // Stored with the right key: a keyless draft with the saved login uses it.
  save(draft("sftp", server_.port, key));
  // The draft names no key, yet nothing is reported as discovered: the stored key was the one
  // compared, so a saved login does not fall back to accepting whatever key is shown.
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
  // Names that differ only in case, created out of order, so the listing below has to sort them
  // itself.
  for (const char* name : {"b", "B", "a"}) home.add(name);
  // A plain file beside the folders, which must not turn up among the names.
  test::write_text(home.path() / "photo.jpg", "x");

  models::HostTransferCheckResult found = ok(check(draft("ftp", server_.port, std::nullopt, home.name())));
  EXPECT_TRUE(found.directory_exists);
  // FTP has no host key, so this stays empty instead of holding a blank string.
  EXPECT_EQ(found.host_key_sha256, std::nullopt);
  EXPECT_FALSE(ok(check(draft("ftp", server_.port, std::nullopt, home.name() + "/none"))).directory_exists);

  models::HostTransferFolderListing listing = ok(list(draft("ftp", server_.port), "/" + home.name() + "/"));
  EXPECT_EQ(listing.path, home.name());
  // Sorted without regard to case, with "B" before "b" on a tie. Plain byte order would give "B",
  // "a", "b".
  EXPECT_EQ(listing.folders, (Names{"a", "B", "b"}));
  EXPECT_TRUE(error_of(list(draft("ftp", server_.port), home.name() + "/none"))
                  .starts_with("quillet:hostTransferFolderMissing|" + home.name() + "/none: Invalid response: [550] "));
}

TEST_F(FtpCheck, WrongPasswordFailsAtAuthenticationAfterShortWaits) {
  // vsftpd answers 530 here, the code the busy server below also uses. Without that server's
  // wording it counts as an ordinary failure and gets the short waits.
  EXPECT_TRUE(error_of(check(draft("ftp", server_.port, std::nullopt, "", "wrong")))
                  .starts_with("quillet:hostTransferCheckFailed|authentication: Invalid response: [530] "));
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)}));
}

TEST_F(FtpCheck, SavedLoginForTheSameServer) {
  // A login saved for plain FTP may be used over plain FTP again. The empty folder, which is where
  // the login lands, counts as existing.
  save(draft("ftp", server_.port));
  EXPECT_TRUE(ok(check(draft("ftp", server_.port, std::nullopt, "", ""))).directory_exists);
}

class FtpsCheck : public HostTransferConnectionTest {
 protected:
  void SetUp() override {
    HostTransferConnectionTest::SetUp();
    // Checked before the server, whose configuration comes from these certificates, so the skip
    // names the first cause.
    if (!ca_.made) QUILLET_SKIP_MISSING("openssl could not make the test certificates");
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  // Has to stay above `server_`, whose initializer calls `vsftpd_config()` on it.
  test::TestCa ca_;
  test::FtpServer server_{ca_.vsftpd_config()};
};

TEST_F(FtpsCheck, TrustedCertificatePassesAndUntrustedFailsAtTls) {
  HomeFolder home;
  home.add("x");
  {
    // Trust in the test CA lasts until the end of this block. The check after it meets the same
    // server and certificate, so the lost trust alone accounts for the failure at the TLS stage.
    test::ScopedCaFile trust{(ca_.dir / "ca.pem").string()};
    EXPECT_TRUE(ok(check(draft("ftps-explicit", server_.port, std::nullopt, home.name()))).directory_exists);
    EXPECT_EQ(ok(list(draft("ftps-explicit", server_.port), home.name())).folders, (Names{"x"}));
  }
  EXPECT_TRUE(error_of(check(draft("ftps-explicit", server_.port)))
                  .starts_with("quillet:hostTransferCheckFailed|tls: Secure error: "));
}

// ---------------------------------------------------------------------------
// Typed logins that would break the protocol's lines

class HostileLoginCheck : public HostTransferConnectionTest {
 protected:
  void SetUp() override {
    HostTransferConnectionTest::SetUp();
    if (!ftp_.skip_reason.empty()) QUILLET_SKIP_MISSING(ftp_.skip_reason);
    if (!ssh_.skip_reason.empty()) QUILLET_SKIP_MISSING(ssh_.skip_reason);
  }
  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // Moves on by one character after a hit, not by the length of `what`, so overlapping hits
    // would count too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Whether a server's log comes to hold `what` within a few seconds.
  template <class Server>
  static bool logged(const Server& server, const std::string& what) {
    // The servers are separate processes that write their logs in their own time, so one look
    // could come too early. 200 looks with 50 ms between them allow about 10 s.
    for (int i = 0; i < 200; ++i) {
      if (server.log().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  test::FtpServer ftp_;
  test::SshServer ssh_;
};

TEST_F(HostileLoginCheck, IsRefusedBeforeAnyConnection) {
  using namespace std::string_literals;
  HomeFolder home;
  home.give_to_user();  // so that an injected MKD would succeed
  // A command with a lasting effect: if the server ever ran it, the folder would be there to find
  // afterwards.
  const std::string mkd = "MKD " + home.name() + "/injected";
  const std::string user = test::kSftpUser;
  const std::string password = test::sftp_password();
  struct Case {
    const char* what;
    const char* protocol;
    std::string user;
    std::string password;
  };
  // The `s` suffix keeps the NUL in the string. Without it `password + "\0tail"` would append
  // nothing, and the case would send the sound password.
  const Case cases[] = {
      {"command after the password", "ftp", user, password + "\r\n" + mkd},
      {"command after the FTPS password", "ftps-explicit", user, password + "\r\n" + mkd},
      {"bare LF in the password", "ftp", user, password + "\n" + mkd},
      {"command after the user name", "ftp", user + "\r\n" + mkd, password},
      {"bare LF in the user name", "ftp", user + "\n" + mkd, password},
      {"NUL in the password", "ftp", user, password + "\0tail"s},
      {"NUL in the user name", "ftp", user + "\0tail"s, password},
      {"NUL in the SFTP password", "sftp", user, password + "\0tail"s},
      {"NUL in the SFTP user name", "sftp", user + "\0tail"s, password},
  };
  for (const Case& c : cases) {
    // Compared as text through `string_view`; comparing two `const char*` would compare addresses.
    const std::uint16_t port = std::string_view(c.protocol) == "sftp" ? ssh_.port : ftp_.port;
    HostTransferDraftInput d = draft(c.protocol, port, std::nullopt, "", c.password);
    d.username = c.user;
    EXPECT_EQ(error_of(check(d)), "quillet:hostTransferDraftInvalid") << c.what;
    // The listing opens its own connection, so it is held to the same refusal as the check.
    EXPECT_EQ(error_of(list(d, "")), "quillet:hostTransferDraftInvalid") << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "injected"));
  EXPECT_TRUE(waits_.empty());
  // Each fixture connected once to see its server listen; nothing else came.
  const std::string ftp_log = ftp_.log();
  EXPECT_LE(count(ftp_log, "CONNECT: Client"), 1u) << ftp_log;
  // The server is configured to log the protocol, so even a single command would show up here.
  EXPECT_EQ(ftp_log.find("FTP command:"), std::string::npos) << ftp_log;
  const std::string ssh_log = ssh_.log();
  EXPECT_LE(count(ssh_log, "Connection from"), 1u) << ssh_log;
  // sshd uses these words for accepted and for failed passwords alike, so their absence rules out
  // both.
  EXPECT_EQ(ssh_log.find("password for"), std::string::npos) << ssh_log;

  // Sound drafts reach both logs, so the silence above is the refusal's.
  ok(check(draft("ftp", ftp_.port)));
  EXPECT_TRUE(logged(ftp_, "\"USER " + user + "\"")) << ftp_.log();
  ok(check(draft("sftp", ssh_.port)));
  EXPECT_TRUE(logged(ssh_, "Accepted password for " + user)) << ssh_.log();
}

// ---------------------------------------------------------------------------
// Scripted servers

TEST_F(HostTransferConnectionTest, BusyServerWaitsFiveAndTenSeconds) {
  // This test and the two below use the plain base fixture, so they need python3 but neither
  // vsftpd nor sshd.
  test::FakeFtp server("busy");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  EXPECT_EQ(error_of(check(draft("ftp", server.port))),
            "quillet:automationHostTransferBusy|authentication: Invalid response: [530] Sorry, the MAXIMUM number of "
            "clients (5) from your host are already connected.");
  // A full server gets longer pauses than the 500 ms and 1000 ms of other failures. As the reply
  // code is 530 in both cases, the wording has to tell them apart, whatever its case.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(10)}));
}

TEST_F(HostTransferConnectionTest, SilentGreetingTimesOutAtConnect) {
  test::FakeFtp server("silent");
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  // The server accepts and then says nothing, so each attempt lasts until this limit; one second
  // keeps the test short.
  timing_.io_timeout = std::chrono::seconds(1);
  const std::string error = error_of(check(draft("ftp", server.port)));
  EXPECT_TRUE(error.starts_with("quillet:hostTransferCheckFailed|connect: ")) << error;
}

TEST_F(HostTransferConnectionTest, MlsdListingIsCappedAtFiveHundred) {
  test::TempDir root;
  // Makes f000 to f500, which is 501 folders; with F000 below there are 502, two more than the
  // cap.
  for (int i = 0; i < 501; ++i) std::filesystem::create_directories(root / "top" / fmt::format("f{:03}", i));
  std::filesystem::create_directories(root / "top" / "F000");
  test::FakeFtp server("mlsd", {root.path().string(), "user", "pw"});
  if (!server.skip_reason.empty()) QUILLET_SKIP_MISSING(server.skip_reason);
  // The scripted server knows just this user and password, so both of the draft's defaults have to
  // be replaced.
  HostTransferDraftInput d = draft("ftp", server.port, std::nullopt, "", "pw");
  d.username = "user";
  models::HostTransferFolderListing listing = ok(list(d, "top"));
  ASSERT_EQ(listing.folders.size(), 500u);
  EXPECT_TRUE(listing.truncated);
  EXPECT_EQ(listing.folders[0], "F000");
  EXPECT_EQ(listing.folders[1], "f000");
  // F000 takes index 0 and f000 index 1, so index i holds the number i - 1 and index 499 holds
  // f498. The two names cut off, f499 and f500, are the last in sorted order.
  EXPECT_EQ(listing.folders[499], "f498");
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
