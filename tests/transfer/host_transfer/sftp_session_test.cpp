/*
 * Tests the error codes of transfer stages, cancellable waiting, the rule for carrying a host key
 * over, and SFTP sessions against an OpenSSH server. The first three groups work without a server;
 * the SftpSessionTest fixture holds one and skips when it cannot be used. A session test learns
 * the server's host key, puts it into a target together with the login, and opens the session with
 * a stop token. The last test places a HoldingRelay between client and server, so that each stage
 * is caught waiting for an answer when the stop comes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "holding_relay.h"
#include "home_folder.h"
#include "transfer/host_transfer/session.h"
#include "transfer/host_transfer/uploads.h"
#include "lib/never_stopped.h"
#include "lib/uuid.h"
#include "platform/unique_fd.h"
#include "ssh_server.h"
#include "support/missing_tool.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::transfer::host_transfer {
namespace {

using models::HostTransferProfile;
using models::TransferProtocol;

// Learning a host key takes a profile without one; opening a session needs it filled in.
HostTransferProfile sftp_profile(std::uint16_t port, std::optional<std::string> key) {
  return {"sftp-test", "SFTP test", TransferProtocol::Sftp, "localhost", port, "", std::move(key)};
}

TEST(HostTransferErrors, StageCodesBusyRuleAndCheckForm) {
  // The form is the code, then "|", the stage, ": " and the server's reply unchanged.
  EXPECT_EQ(host_transfer_stage_error("authentication", "Invalid response: [530] Login incorrect."),
            "quillet:automationHostTransferFailed|authentication: Invalid response: [530] Login incorrect.");
  // Busy only at connect and login, whatever the letter case of the reply.
  EXPECT_EQ(host_transfer_stage_error("authentication", "Invalid response: [530] MAXIMUM number of Clients"),
            "quillet:automationHostTransferBusy|authentication: Invalid response: [530] MAXIMUM number of Clients");
  EXPECT_EQ(host_transfer_stage_error("binary", "Invalid response: [530] maximum number of clients"),
            "quillet:automationHostTransferFailed|binary: Invalid response: [530] maximum number of clients");
  // The phrase alone does not make a reply busy: with 421 in place of 530 it does not count.
  EXPECT_FALSE(is_ftp_busy_error("[421] maximum number of clients"));

  // The code is swapped only where it ends the text or is followed by "|". A longer code that
  // merely begins the same way, like the one ending in X, and the busy code pass through
  // unchanged.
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
  // A default-made token has no stop state and can never be stopped, so this wait runs its full 10
  // ms and succeeds.
  EXPECT_TRUE(wait_cancellable(std::chrono::milliseconds(10), std::stop_token()));
  // A stop in the middle of the wait ends it then, not at the end of the wait.
  std::stop_source later;
  std::thread stopper([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  // The stop comes after about 50 ms. The 5 s bound below allows for a slow machine yet stays far
  // from the 30 s asked for.
  waited = wait_cancellable(std::chrono::seconds(30), later.get_token());
  const auto waited_for = std::chrono::steady_clock::now() - began;
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "connector_cancelled");
  EXPECT_LT(waited_for, std::chrono::seconds(5));
}

TEST(HostTransferKeys, KeyCarriedOnlyToTheSameServer) {
  // 43 letters and "=" give the 44 characters of an encoded 32-byte digest.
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
  // On the same server the draft decides, so a missing key stays missing and the stored one is not
  // filled in. After a move, a key equal to the stored `a` belongs to the old server and is
  // dropped, while `b` differs from it and is taken as the new server's.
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
  // With no stored profile there is nothing to compare: SFTP keeps the given key, and FTP still
  // gets none.
  HostTransferProfile ftp = sftp_profile(21, a);
  ftp.protocol = TransferProtocol::Ftp;
  EXPECT_EQ(carry_host_key_on_update(ftp, std::nullopt), std::nullopt);
  EXPECT_EQ(carry_host_key_on_update(sftp_profile(22, a), std::nullopt), a);
}

class SftpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty skip_reason means that the server can be used.
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
  }
  // The default password is the right one, so a test spoils either the key or the password and
  // leaves the rest valid.
  HostTransferTarget target(std::optional<std::string> key, std::string password = test::sftp_password()) {
    return {sftp_profile(server_.port, std::move(key)), test::kSftpUser, std::move(password)};
  }
  test::SshServer server_;
  std::stop_source cancel_;
};

TEST_F(SftpSessionTest, LearnedKeyOpensSessionThatListsMakesFoldersAndUploads) {
  Result<std::string> key = learn_sftp_host_key(sftp_profile(server_.port, std::nullopt), never_stopped());
  ASSERT_TRUE(key) << key.error();
  // 32 bytes in base64, padding included.
  EXPECT_EQ(key.value().size(), 44u);

  Result<SftpSession> session = open_sftp_session(target(key.value()), cancel_.get_token());
  ASSERT_TRUE(session) << session.error();
  // The fresh UUID keeps this run apart from folders already in the shared home.
  const std::string top = "quillet-sftp-test-" + new_uuid_v4();
  // Remote paths given without a leading slash start here, which lets the test check the upload on
  // disk.
  const std::filesystem::path home = "/home/quillet-sftp";
  ASSERT_TRUE(session.value().make_folder(top));
  ASSERT_TRUE(session.value().make_folder(top)) << "an existing folder is fine";
  ASSERT_TRUE(session.value().make_folder(top + "/b"));
  ASSERT_TRUE(session.value().make_folder(top + "/a"));
  ASSERT_TRUE(session.value().upload(top + "/photo.jpg", "jpeg bytes"));

  Result<std::vector<std::string>> folders = session.value().list_folders(top);
  ASSERT_TRUE(folders) << folders.error();
  std::vector<std::string> names = folders.value();
  // Sorted because the test does not rely on the order in which the server lists folders.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << "files are not folders";
  std::ifstream uploaded(home / top / "photo.jpg");
  std::stringstream bytes;
  bytes << uploaded.rdbuf();
  EXPECT_EQ(bytes.str(), "jpeg bytes");
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(session.value().list_folders(top + "/missing"));
  session.value().close();
  std::error_code ec;
  // The error_code form does not throw, so trouble in clearing up cannot fail the test.
  std::filesystem::remove_all(home / top, ec);
}

TEST_F(SftpSessionTest, ForeignKeyFailsBeforeLoginAndBadPasswordAtAuthentication) {
  // The password is correct here, so the foreign key is the only reason left to fail.
  Result<SftpSession> wrong_key = open_sftp_session(target(server_.other_key()), cancel_.get_token());
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "quillet:automationHostTransferFailed|sftp-host-key: unexpected key for localhost");

  // Without a pinned key the profile itself is refused as invalid, rather than a stage being
  // reported as failed.
  Result<SftpSession> no_key = open_sftp_session(target(std::nullopt), cancel_.get_token());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "quillet:automationHostTransferInvalid");

  Result<std::string> key = learn_sftp_host_key(sftp_profile(server_.port, std::nullopt), never_stopped());
  ASSERT_TRUE(key) << key.error();
  Result<SftpSession> bad_password = open_sftp_session(target(key.value(), "wrong"), cancel_.get_token());
  ASSERT_FALSE(bad_password);
  // Only the code and stage are fixed; the text after them is left open.
  EXPECT_TRUE(bad_password.error().starts_with("quillet:automationHostTransferFailed|sftp-authentication: "))
      << bad_password.error();
}

TEST_F(SftpSessionTest, CancelledOpenTriesNothing) {
  cancel_.request_stop();
  // The foreign key is deliberate: had the open got as far as checking it, the error would name
  // the host key instead of the cancellation.
  Result<SftpSession> session = open_sftp_session(target(server_.other_key()), cancel_.get_token());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "connector_cancelled");
}


// Start and progress of an upload, handed to the test as they come.
class HookedSink final : public TransferProgressSink {
 public:
  // Either hook may stay unset, and calling an empty std::function throws, hence the checks before
  // each call.
  std::function<void()> on_start;
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;
  void upload_started() override {
    if (on_start) on_start();
  }
  void transfer_progress(std::uint64_t sent, std::uint64_t total) override {
    if (on_progress) on_progress(sent, total);
  }
};

// One stage of a session or an upload through the relay, which keeps the server's
// answer back from the moment the stage begins.
struct StageRig {
  // Held by reference, so the relay has to outlive the rig and the thread that uses it.
  test::HoldingRelay& relay;
  HostTransferTarget target;
  std::stop_token stop;
};

struct Stage {
  const char* name;
  std::function<std::string(StageRig&)> run;  // the step's error, or what it found
  std::string expected;
  // Left empty where the test has no outside sign of the server's progress; an answer held back is
  // then enough.
  std::function<bool()> reached = {};  // besides an answer held back: the server got there
};

// A session opened while the relay lets everything through, then the step with
// the relay holding.
std::string opened_then(StageRig& rig, const std::function<std::string(SftpSession&)>& step) {
  Result<SftpSession> session = open_sftp_session(rig.target, rig.stop);
  // This text matches no expected result, so a failed opening cannot pass for a cancelled step.
  if (!session) return "the session did not open: " + session.error();
  // Holding starts only once the session is open, so the first answer kept back belongs to the
  // step and not to the login.
  rig.relay.hold();
  return step(session.value());
}

std::string upload_error(StageRig& rig, const std::filesystem::path& local, const std::string& remote,
                         HookedSink& sink) {
  // The descriptor stays open until the upload has returned, as `fd` lives to the end of the
  // function.
  platform::UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  return test::error_of(
      upload_over_sftp(rig.target, fd.get(), remote, std::filesystem::file_size(local), rig.stop, sink));
}

// A stop while the session waits for the server's answer ends the wait at once, at
// every stage, instead of at the session's 120 s time-out. The bound leaves a
// loaded machine ample room: the cut itself takes microseconds.
TEST_F(SftpSessionTest, StopEndsTheWaitForTheServerAtEveryStage) {
  using namespace std::chrono_literals;
  // A failed learning gives an empty text, which the size check below turns into a test failure.
  const std::string key = learn_sftp_host_key(sftp_profile(server_.port, std::nullopt), never_stopped()).value_or("");
  ASSERT_EQ(key.size(), 44u);
  // The relay passes the server's own bytes on, so the key learned directly is valid through it
  // too.
  auto through = [&](const test::HoldingRelay& relay) {
    HostTransferProfile profile = sftp_profile(relay.port, key);
    profile.host = "127.0.0.1";
    return HostTransferTarget{profile, test::kSftpUser, test::sftp_password()};
  };
  // What the server says up to the end of the handshake, measured on a connection
  // that goes no further: past it, the answer to the login.
  std::uint64_t handshake_bytes = 0;
  {
    test::HoldingRelay relay(server_.port);
    ASSERT_NE(relay.port, 0);
    HostTransferTarget probe = through(relay);
    probe.profile.host_key_sha256.reset();
    ASSERT_TRUE(learn_sftp_host_key(probe.profile, never_stopped()));
    // The count is read only after the connection has ended; before that, more bytes could still
    // pass.
    ASSERT_TRUE(test::wait_until([&] { return relay.ended() == 1; }));
    handshake_bytes = relay.passed();
  }
  // Counts the accepted logins in the log so far. Other stages log in as well, so a new login
  // shows only as a rise above logins_before.
  auto logins = [&] {
    const std::string log = server_.log();
    int count = 0;
    for (std::size_t at = log.find("Accepted password"); at != std::string::npos;
         at = log.find("Accepted password", at + 1))
      ++count;
    return count;
  };
  // Outside the loop because the authentication stage captures it by reference and reads the value
  // set for its own run.
  int logins_before = 0;

  test::HomeFolder home;
  home.add("in");
  // Has to follow add("in"): ownership is handed over only for what exists at that moment.
  home.give_to_user();
  const std::string in = home.name() + "/in";
  test::TempDir local;
  const std::filesystem::path small = local / "small.bin";
  const std::filesystem::path large = local / "large.bin";
  test::write_text(small, std::string(1000, 'x'));
  test::write_text(large, "");
  // Large enough that much is still unsent when the first progress report makes the relay hold.
  std::filesystem::resize_file(large, 64'000'000);  // a hole: no room on disk

  const Stage stages[] = {
      {"handshake",
       [](StageRig& rig) {
         // Held before connecting, so even the server's first bytes do not arrive.
         rig.relay.hold();
         return test::error_of(open_sftp_session(rig.target, rig.stop));
       },
       "connector_cancelled"},
      {"authentication",
       [&](StageRig& rig) {
         // Lets as many bytes through as the measured handshake took, so that what is kept back is
         // the answer to the login.
         rig.relay.hold_after(handshake_bytes);
         return test::error_of(open_sftp_session(rig.target, rig.stop));
       },
       "connector_cancelled", [&] { return logins() > logins_before; }},
      {"mkdir",
       [&](StageRig& rig) {
         return opened_then(rig, [&](SftpSession& s) { return test::error_of(s.make_folder(in + "/made")); });
       },
       "connector_cancelled", [&] { return std::filesystem::exists(home.path() / "in/made"); }},
      {"stat",
       [&](StageRig& rig) {
         // is_directory has no way to return an error: a wait cut short reads as "none", although
         // the folder exists.
         return opened_then(rig, [&](SftpSession& s) { return std::string(s.is_directory(in) ? "a folder" : "none"); });
       },
       "none"},
      {"listing",
       [&](StageRig& rig) {
         return opened_then(rig, [&](SftpSession& s) { return test::error_of(s.list_folders(in)); });
       },
       "connector_cancelled"},
      {"open",
       [&](StageRig& rig) {
         HookedSink sink;
         // The hold begins as the upload starts. The file appearing on the server shows that the
         // request arrived while its answer did not.
         sink.on_start = [&] { rig.relay.hold(); };
         return upload_error(rig, small, in + "/opened.bin", sink);
       },
       "connector_cancelled", [&] { return std::filesystem::exists(home.path() / "in/opened.bin"); }},
      {"write",
       [&](StageRig& rig) {
         HookedSink sink;
         sink.on_progress = [&](std::uint64_t, std::uint64_t) { rig.relay.hold(); };
         return upload_error(rig, large, in + "/written.bin", sink);
       },
       "connector_cancelled"},
      {"close",
       [&](StageRig& rig) {
         HookedSink sink;
         sink.on_progress = [&](std::uint64_t sent, std::uint64_t total) {
           // Waits for the last report, 1000 of 1000 bytes, so that closing the file is the step
           // left waiting.
           if (sent == total) rig.relay.hold();
         };
         return upload_error(rig, small, in + "/closed.bin", sink);
       },
       "connector_cancelled"},
  };
  for (const Stage& stage : stages) {
    // A new relay for each stage starts without a hold and with its own counts.
    test::HoldingRelay relay(server_.port);
    ASSERT_NE(relay.port, 0);
    std::stop_source stop;
    StageRig rig{relay, through(relay), stop.get_token()};
    // Taken before the thread starts, or this stage's own login could already be in the count.
    logins_before = logins();
    std::promise<std::string> done;
    std::future<std::string> outcome = done.get_future();
    std::thread step([&] { done.set_value(stage.run(rig)); });
    auto finished = [&] { return outcome.wait_for(0s) == std::future_status::ready; };
    // The stop must meet a client that is really waiting, so this waits for a held answer and,
    // where given, for the server's sign. A step that finishes early ends the wait too, instead of
    // using up the 20 s.
    const bool reached = test::wait_until(
        [&] { return finished() || (relay.held() > 0 && (!stage.reached || stage.reached())); }, 20s);
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    const bool ended = outcome.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - stopped;
    if (!ended) relay.drop();  // lets a step the stop missed end, so the test can
    // The thread uses `rig`, `relay` and `done` of this round, so it has to end before they are
    // destroyed.
    step.join();
    const std::string said = outcome.get();
    // held() is checked again because an early finish also makes `reached` true, with nothing held
    // back.
    EXPECT_TRUE(reached && relay.held() > 0) << stage.name << ": the server's answer was not held back; " << said;
    EXPECT_TRUE(ended) << stage.name << ": the stop did not end the wait";
    EXPECT_LT(took, 2s) << stage.name;
    EXPECT_EQ(said, stage.expected) << stage.name;
  }
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
