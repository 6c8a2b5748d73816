/*
 * Runs uploads over FTP, explicit FTPS and SFTP against servers on the loopback address, then
 * compares the stored bytes, the returned result and the events sent on the way. The base fixture
 * builds the stores, slots and timing an upload needs; a test calls save() to set up the profile
 * and its login, local() to make a source file and upload() to send it. The derived fixtures add a
 * server and a home folder. One stop source serves a whole test, so once it is stopped each later
 * upload() in that test gets a stopped token.
 */
#include "transfer/host_transfer/uploads.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "ftp_server.h"
#include "home_folder.h"
#include "loopback_host.h"
#include "platform/data_protection.h"
#include "transfer/host_transfer/profiles.h"
#include "lib/json/write.h"
#include "lib/never_stopped.h"
#include "lib/sha256.h"
#include "platform/test_support.h"
#include "ssh_server.h"
#include "support/missing_tool.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_ca.h"

namespace quillet::transfer::host_transfer {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_default_constructible_v<RunnerUploadContext>);
static_assert(!std::is_constructible_v<RunnerUploadContext, std::function<void(json::Value)>, std::string, std::string>);

using automation_secrets::SecretLocks;
using automation_secrets::SecretStore;
using db::testing::ok;
using models::HostTransferProfileInput;
using test::error_of;

// Repeatable bytes for a given size: index 1 gives 131, index 2 gives 262 & 0xff = 6 and index 7
// gives 918 & 0xff = 150. Without the i / 7 term they would repeat every 256 bytes instead of
// every 896.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// Size and digest of a file's bytes: a failed comparison of two large files shows
// these two lines instead of both contents.
std::string bytes_summary(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, sha256 " + sha256_hex(bytes);
}

struct RecordingSink {
  std::vector<json::Value> events;
  std::function<void(json::Value)> emit() {
    // The callback keeps a pointer to this sink, so the sink must stay in place for as long as the
    // callback can run.
    return [this](json::Value v) { events.push_back(std::move(v)); };
  }
};

class HostTransferUploadTest : public db::testing::RepositoryFixture {
 protected:
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  test::TempDir local_;
  SecretLocks locks_;
  std::optional<SecretStore> store_;
  HostTransferSlots slots_{[]() -> std::optional<int32_t> { return 4; }};
  // The wait function returns success at once whatever time it is asked for, so no test sits
  // through a pause made through it.
  OpenTiming timing_{[](std::chrono::milliseconds, std::stop_token) -> Status { return {}; }, kIoTimeout};
  std::optional<UploadServices> services_;
  std::stop_source cancel_;
  RecordingSink sink_;

  void SetUp() override {
    RepositoryFixture::SetUp();
    // The store and the services draw on services() and pool(), so they are made only after the
    // base SetUp; store_ comes first because services_ is given *store_.
    store_.emplace(SecretStore{services().profile().automation_secrets_dir(), locks_,
                     platform::data_protection_key_path(services().environment()), services().file_io()});
    services_.emplace(UploadServices{pool(), *store_, slots_, timing_});
  }

  // May be called again within a test: the upsert replaces the settings of profile up, which is
  // how a test moves to another folder. Only the SFTP tests pass a host key.
  void save(const std::string& protocol, std::uint16_t port, const std::string& dir,
            std::optional<std::string> key = std::nullopt) {
    ok(upsert_host_transfer_profile(pool(), *store_,
                                    HostTransferProfileInput{"up", "Up", protocol, "localhost", port, dir,
                                                             std::move(key), std::nullopt}));
    ok(store_host_transfer_credentials(pool(), *store_, "up", test::kSftpUser, test::sftp_password()));
  }
  std::string local(const std::string& name, const std::string& bytes) {
    test::write_text(local_.path() / name, bytes);
    return (local_.path() / name).string();
  }
  Result<HostTransferUploadResult> upload(const std::string& path, std::string_view remote, bool root = false,
                                          std::string purpose = "") {
    return run_host_transfer_upload(
        *services_, "up", path, remote, root,
        RunnerUploadContext{cancel_.get_token(), sink_.emit(), "asset-1", std::move(purpose)});
  }
};

TEST_F(HostTransferUploadTest, BadLocalOrRemotePathFailsBeforeConnecting) {
  save("ftp", 1, "a/b");
  const std::string file = local("f.jpg", "x");
  const std::string invalid = "quillet:automationHostTransferInvalid";
  EXPECT_EQ(error_of(upload(local_.path().string(), "f.jpg")), invalid);  // a folder
  EXPECT_EQ(error_of(upload(file, "../f.jpg")), invalid);
  // 997 characters become 1001 with a/b and a slash in front.
  EXPECT_EQ(error_of(upload(file, std::string(997, 'n'))), invalid);  // too long once joined
  EXPECT_EQ(error_of(run_host_transfer_upload(*services_, "nobody", file, "f.jpg", false,
                                              RunnerUploadContext{cancel_.get_token(), sink_.emit(), "a", ""})),
            invalid);
  EXPECT_TRUE(sink_.events.empty());
}

// The flag picks the form: false sends typed events for the asset, true sends log lines that carry
// no asset id. 1 of 3 bytes rounds down to 33, and 0 of 0 counts as 100 instead of dividing by
// zero.
TEST(RunnerTransferEvents, AssetAndMetadataCsvForms) {
  RecordingSink sink;
  RunnerTransferEvents asset(sink.emit(), "a1", false);
  asset.upload_started();
  asset.transfer_progress(1, 3);
  RunnerTransferEvents csv(sink.emit(), "a1", true);
  csv.upload_started();
  csv.transfer_progress(0, 0);
  std::vector<std::string> written;
  for (const json::Value& v : sink.events) written.push_back(json::write_compact(v));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"type":"destination_upload_started","assetId":"a1","transport":"host-transfer"})",
                         R"({"type":"destination_transfer_progress","assetId":"a1","transferredBytes":1,"totalBytes":3,"percent":33})",
                         R"({"type":"log","message":"Uploading generated metadata CSV."})",
                         R"({"type":"log","message":"Metadata CSV transfer: 100%"})"}));
  // The product with 100 must stop at UINT64_MAX and not wrap: capped, the quotient is UINT64_MAX
  // / 10, while a wrapped product would give 10 less.
  EXPECT_EQ(transfer_percent(UINT64_MAX, 10), UINT64_MAX / 10);
}

class FtpUpload : public HostTransferUploadTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "vsftpd said:\n" << server_.log();
    HostTransferUploadTest::TearDown();
  }
  void SetUp() override {
    HostTransferUploadTest::SetUp();
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
    home_.add("two/levels");
    home_.give_to_user();
  }
  test::FtpServer server_;
  test::HomeFolder home_;
};

TEST_F(FtpUpload, StoresUnderTheProfileFolderWithOddNamesAndReportsProgress) {
  save("ftp", server_.port, home_.name() + "/two/levels");
  const std::string bytes = pattern(600'000);
  // In a URL a percent sign begins an escape and ;type=a sets the FTP transfer type; here both
  // have to arrive as plain parts of the file name.
  for (const std::string name : {"50%.jpg", "a;type=a"}) {
    sink_.events.clear();
    HostTransferUploadResult result = ok(upload(local("src", bytes), name));
    EXPECT_EQ(result.remote_path, home_.name() + "/two/levels/" + name);
    EXPECT_EQ(result.bytes, bytes.size());
    EXPECT_EQ(bytes_summary(test::read_text(home_.path() / "two/levels" / name)), bytes_summary(bytes)) << name;
    ASSERT_GE(sink_.events.size(), 2u);
    EXPECT_EQ(*sink_.events.front().as_object().find("type"), json::Value("destination_upload_started"));
    EXPECT_EQ(json::write_compact(sink_.events.back()),
              R"({"type":"destination_transfer_progress","assetId":"asset-1","transferredBytes":600000,)"
              R"("totalBytes":600000,"percent":100})");
  }
  // An empty file: started, no progress, nothing sent.
  sink_.events.clear();
  EXPECT_EQ(ok(upload(local("empty", ""), "empty.jpg")).bytes, 0u);
  EXPECT_EQ(sink_.events.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "two/levels/empty.jpg"));
  // The account root ignores the profile's folder.
  EXPECT_EQ(ok(upload(local("src", "root"), home_.name() + "/at-root.txt", true)).remote_path,
            home_.name() + "/at-root.txt");
  EXPECT_EQ(test::read_text(home_.path() / "at-root.txt"), "root");
}

TEST_F(FtpUpload, MissingFolderFailsAtCwdAndCancelStopsWithinAChunk) {
  save("ftp", server_.port, home_.name() + "/missing");
  EXPECT_TRUE(error_of(upload(local("f", "x"), "f.jpg"))
                  .starts_with("quillet:automationHostTransferFailed|cwd-before-store: "));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "missing"));

  save("ftp", server_.port, home_.name());
  // This context has its own sink, which stops the token at the first event that carries
  // transferredBytes; the started event has no such field, so the transfer is under way by then.
  RunnerUploadContext run{cancel_.get_token(), [this](json::Value v) {
                            if (json::write_compact(v).find("transferredBytes") != std::string::npos)
                              cancel_.request_stop();
                          },
                          "asset-1", ""};
  EXPECT_EQ(error_of(run_host_transfer_upload(*services_, "up", local("big", pattern(4'000'000)), "big.bin", false,
                                              run)),
            "connector_cancelled");
  // On failure file_size returns the largest value, so a missing file fails this check too; the
  // error code is then read to say why.
  std::error_code size_error;
  EXPECT_LT(std::filesystem::file_size(home_.path() / "big.bin", size_error), 4'000'000u);
  EXPECT_FALSE(size_error) << size_error.message();
}

class FtpsUpload : public HostTransferUploadTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "vsftpd said:\n" << server_.log();
    HostTransferUploadTest::TearDown();
  }
  void SetUp() override {
    HostTransferUploadTest::SetUp();
    if (!ca_.made) QUILLET_SKIP_MISSING("openssl could not make the test certificates");
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
    home_.add("in");
    home_.give_to_user();
  }
  // The order of these members matters: trust_ and server_ are built from files of ca_, so ca_ has
  // to be made first and go last.
  test::TestCa ca_;
  test::ScopedCaFile trust_{(ca_.dir / "ca.pem").string()};
  test::FtpServer server_{ca_.vsftpd_config()};
  test::HomeFolder home_;
};

TEST_F(FtpsUpload, StoresOverTlsAndNamesAStoreTheServerRefused) {
  save("ftps-explicit", server_.port, home_.name() + "/in");
  const std::string bytes = pattern(700'000);
  EXPECT_EQ(ok(upload(local("src", bytes), "clip.mov")).bytes, bytes.size());
  EXPECT_EQ(bytes_summary(test::read_text(home_.path() / "in/clip.mov")), bytes_summary(bytes));
  ASSERT_FALSE(sink_.events.empty());
  EXPECT_NE(json::write_compact(sink_.events.back()).find("\"percent\":100"), std::string::npos);

  // A file the server's user may not replace: the store goes out and is refused.
  test::write_text(home_.path() / "in/kept.jpg", "old");
  // kept.jpg was written after SetUp ran give_to_user(), so that call did not cover it. The sink
  // is emptied to leave only this upload's events for the count below.
  sink_.events.clear();
  const std::string error = error_of(upload(local("src", bytes), "kept.jpg"));
  EXPECT_TRUE(error.starts_with("quillet:automationHostTransferFailed|store-rejected: ")) << error;
  // Started but no progress: 700,000 bytes were offered, and none is reported as sent when the
  // store is refused.
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(*sink_.events[0].as_object().find("type"), json::Value("destination_upload_started"));
  EXPECT_EQ(test::read_text(home_.path() / "in/kept.jpg"), "old");
}

class SftpUpload : public HostTransferUploadTest {
 protected:
  void SetUp() override {
    HostTransferUploadTest::SetUp();
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
    home_.add("sub");
    home_.give_to_user();
    // The host key is new for each server, so it is learned from the running one through a profile
    // that has no key yet, and later saved with the profile the uploads use.
    models::HostTransferProfile probe{"up", "Up", models::TransferProtocol::Sftp, "localhost", server_.port, "", {}};
    key_ = ok(learn_sftp_host_key(probe, never_stopped()));
  }
  test::SshServer server_;
  test::HomeFolder home_;
  std::string key_;
};

TEST_F(SftpUpload, WritesTheFileAndFailsAtCreateForAMissingFolder) {
  save("sftp", server_.port, home_.name() + "/sub", key_);
  const std::string bytes = pattern(700'001);
  HostTransferUploadResult result = ok(upload(local("src", bytes), "clip.mov"));
  EXPECT_EQ(result.bytes, bytes.size());
  EXPECT_EQ(bytes_summary(test::read_text(home_.path() / "sub/clip.mov")), bytes_summary(bytes));
  ASSERT_FALSE(sink_.events.empty());
  EXPECT_NE(json::write_compact(sink_.events.back()).find("\"percent\":100"), std::string::npos);

  // The key stays the same and only the folder changes, so the failure comes from creating the
  // file and not from the host check.
  save("sftp", server_.port, home_.name() + "/none", key_);
  EXPECT_TRUE(error_of(upload(local("src", bytes), "clip.mov"))
                  .starts_with("quillet:automationHostTransferFailed|sftp-create: "));
}

// A stop that comes while the server is slow to read what it was sent (250 kB a
// second): the store ends at once, its data connection is reset, and the server
// records a broken upload of what it got, never a complete one.
class StoppedFtpStore : public HostTransferUploadTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    HostTransferUploadTest::SetUp();
    if (!host_.skip_reason.empty()) QUILLET_SKIP_MISSING(host_.skip_reason);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "vsftpd said:\n" << host_.log();
    HostTransferUploadTest::TearDown();
  }
  bool logged(std::string_view outcome) const { return host_.log().find(outcome) != std::string::npos; }
  // At 250,000 bytes a second the 8,000,000 byte upload would need 32 seconds, which leaves ample
  // time to stop it in the middle. host_ stands before trust_, which takes its CA file from it.
  test::LoopbackHost host_{GetParam(), "local_max_rate=250000\n"};
  test::ScopedCaFile trust_{host_.ca_file()};
};

TEST_P(StoppedFtpStore, EndsAtOnceAndTheServerRecordsABrokenUpload) {
  using namespace std::chrono_literals;
  save(GetParam(), host_.port, host_.home.name() + "/in");
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    // In flight: the file grows on the server while the copy waits for it.
    static_cast<void>(test::wait_until([&] { return host_.size_of("big.bin").value_or(0) > 100'000; }, 30s));
    // The time is taken before the stop is requested, so the measured span covers the whole stop.
    stopped = std::chrono::steady_clock::now();
    cancel_.request_stop();
  });
  const Result<HostTransferUploadResult> result = upload(local("big", pattern(8'000'000)), "big.bin");
  const auto returned = std::chrono::steady_clock::now();
  // stopped is written by the other thread, so it may be read only after this join; returned was
  // taken earlier to keep the join out of the measure.
  stopper.join();
  EXPECT_EQ(error_of(result), "connector_cancelled");
  EXPECT_LT(returned - stopped, 1s);
  // The server notices the reset in its own time, so its log is polled; the absence of OK UPLOAD
  // means something only once the failure is logged.
  ASSERT_TRUE(test::wait_until([&] { return logged("FAIL UPLOAD"); }));
  EXPECT_FALSE(logged("OK UPLOAD"));
  EXPECT_GT(host_.size_of("big.bin").value_or(0), 0u);
}

// The parameter is handed to both the server and the saved profile as the protocol, so the two
// agree in each run.
INSTANTIATE_TEST_SUITE_P(Protocols, StoppedFtpStore, ::testing::Values("ftp", "ftps-explicit"),
                         test::loopback_protocol_name);

}  // namespace
}  // namespace quillet::transfer::host_transfer
