// A delivery through the built-in host-transfer connector, over the real program's
// standard streams, to loopback FTP, FTPS and SFTP servers: what a cancel and the end
// of the program's input do to an upload in flight, seen from the server's side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands/transfer_program.h"
#include "transfer/host_transfer/holding_relay.h"
#include "support/missing_tool.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

constexpr const char* kDeliveredAsset = "3d5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

// One delivery of a photo to the Vecteezy account through the profile "loop" on the
// loopback server of the protocol the test is given. The FTP servers let `rate` bytes
// a second through a 24 MB file; the SFTP server has no such limit and gets 3 GB:
// either way the upload is surely in flight when the test acts.
class HostTransferDelivery : public ::testing::TestWithParam<const char*> {
 protected:
  explicit HostTransferDelivery(const std::string& rate) : host_(GetParam(), "local_max_rate=" + rate + "\n") {}
  void SetUp() override {
    if (!host_.skip_reason.empty()) QUILLET_SKIP_MISSING(host_.skip_reason);
    ASSERT_NO_FATAL_FAILURE(
        testing::make_transfer_profile(dir_, {{kDeliveredAsset, "Sunset.jpg", file_size()}}));
    account_ = testing::transfer_profile_text(dir_, "SELECT id FROM stock_accounts WHERE destination_id='vecteezy'");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "the server said:\n" << host_.log();
  }
  std::uintmax_t file_size() const { return host_.protocol() == "sftp" ? 3'000'000'000u : 24'000'000u; }
  Child program() { return Child(QUILLET_BINARY, {}, testing::transfer_program_env(dir_, host_.env())); }

  // Starts the delivery and waits until its file grows on the server; the job's id.
  std::string start_delivery(Child& q) {
    const std::string job_id = request_delivery(q);
    // The connector runs under Node: its start takes a moment.
    EXPECT_TRUE(test::wait_until([&] { return host_.first_upload().has_value(); }, 60s)) << "no upload began";
    const std::optional<std::string> name = host_.first_upload();
    remote_name_ = name.value_or("<none>");
    // Growing, not just made.
    const std::uintmax_t first = host_.size_of(remote_name_).value_or(0);
    EXPECT_TRUE(test::wait_until([&] { return host_.size_of(remote_name_).value_or(0) > first; }, 10s));
    return job_id;
  }
  // Makes the delivery's job and starts it; the job's id. Event lines up to the
  // start's reply go to `other`.
  // `via_port`: a relay's in front of the server.
  std::string request_delivery(Child& q, const std::function<void(const std::string&)>& other = {},
                               std::uint16_t via_port = 0) {
    EXPECT_NE(testing::request(q, 1, "upsert_host_transfer_profile",
                               R"({"profile":)" + host_.profile_json("loop", account_, via_port) + "}")
                  .find(R"("ok")"),
              std::string::npos);
    EXPECT_NE(testing::request(q, 2, "save_host_transfer_credentials",
                               std::string(R"({"profileId":"loop","username":")") + test::kSftpUser +
                                   R"(","password":")" + test::sftp_password() + R"("})")
                  .find(R"("ok")"),
              std::string::npos);
    const std::string created =
        testing::request(q, 3, "create_destination_job",
                         std::string(R"({"request":{"assetIds":[")") + kDeliveredAsset + R"("],"accountId":")" +
                             account_ + R"(","operation":"upload","transferProfileId":"loop"}})");
    const std::string job_id = testing::member_of(created, {"ok", "id"});
    EXPECT_NE(job_id, "<absent>") << created;
    const std::string started =
        testing::request(q, 4, "start_destination_job", R"({"jobId":")" + job_id + R"("})", other);
    EXPECT_NE(started.find(R"("ok")"), std::string::npos) << started;
    return job_id;
  }
  // vsftpd writes "OK UPLOAD" for a store it saw end normally (it then answers 226)
  // and "FAIL UPLOAD" for one that broke off.
  bool server_logged(const std::string& outcome) const {
    const std::string log = host_.log();
    for (std::size_t at = log.find(outcome); at != std::string::npos; at = log.find(outcome, at + 1)) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find(remote_name_) != std::string::npos) return true;
    }
    return false;
  }

  test::LoopbackHost host_;
  TempDir dir_;
  std::string account_;
  std::string remote_name_;
};

class CancelledHostTransferDelivery : public HostTransferDelivery {
 protected:
  CancelledHostTransferDelivery() : HostTransferDelivery("1000000") {}
};

// Slow enough that an upload which waits for the server to read what it was sent
// outlasts the 5 s.
class ExitingHostTransferDelivery : public HostTransferDelivery {
 protected:
  ExitingHostTransferDelivery() : HostTransferDelivery("250000") {}
};

TEST_P(CancelledHostTransferDelivery, StopsTheServerFileAtOnceAndTheServerRecordsAFailedUpload) {
  Child q = program();
  ASSERT_TRUE(q.started());
  const std::string job_id = start_delivery(q);
  ASSERT_FALSE(HasFailure());
  const std::string cancelled = testing::request(q, 5, "cancel_destination_job", R"({"jobId":")" + job_id + R"("})");
  const auto cancel_answered = std::chrono::steady_clock::now();
  ASSERT_NE(cancelled.find(R"("ok")"), std::string::npos) << cancelled;

  // What the server's kernel took before the reset still reaches the file: at 1 MB a
  // second that is well under a second's worth.
  EXPECT_LT(host_.last_growth_after(remote_name_, cancel_answered), 1500ms);
  ASSERT_TRUE(test::wait_until([&] { return server_logged("FAIL UPLOAD"); }, 15s));
  EXPECT_FALSE(server_logged("OK UPLOAD"));
  // What the server accepted stays under the final name.
  EXPECT_GT(host_.size_of(remote_name_).value_or(0), 0u);
  EXPECT_LT(host_.size_of(remote_name_).value_or(0), file_size());
  // The connector hears of the broken upload at once and ends the run as cancelled
  // itself, well before the runner's kill timer (8.3 s) would end it.
  int id = 10;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(5s - (std::chrono::steady_clock::now() - cancel_answered));
  EXPECT_EQ(testing::wait_for_job_state(q, id, "get_destination_job", job_id, "cancelled", left), "cancelled");
  q.close_stdin();
  EXPECT_EQ(q.wait(10s), 0);
}

// The server takes the open of the delivery's file and keeps its answer: a FIFO
// stands at the file's name, so the server's open of it waits for a reader. A cancel
// then ends that wait too, and the connector ends the run as cancelled itself, well
// before the runner's kill timer (8.3 s) would end it. The bounds leave a loaded
// machine room: the cancel answers at once and the run ends about 0.2 s after it,
// so the test asks for 2 s and 4 s, half the kill timer.
class HeldOpenHostTransferDelivery : public HostTransferDelivery {
 protected:
  HeldOpenHostTransferDelivery() : HostTransferDelivery("1000000") {}
};

TEST_P(HeldOpenHostTransferDelivery, CancelEndsTheRunWhileTheServerHoldsTheOpen) {
  const std::filesystem::path held = host_.home.path() / "in" / "Sunset.jpg";  // the name the agency keeps
  ASSERT_EQ(::mkfifo(held.c_str(), 0666), 0);
  host_.home.give_to_user();
  // Lets the server's open go on at the end, whatever happened, so its session can end.
  struct Release {
    const std::filesystem::path& fifo;
    ~Release() { ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }
  } release{held};
  Child q = program();
  ASSERT_TRUE(q.started());
  bool began = false;
  auto watch = [&](const std::string& line) { began |= line.find("destination_upload_started") != std::string::npos; };
  const std::string job_id = request_delivery(q, watch);
  ASSERT_FALSE(HasFailure());
  // The upload has begun; its next step is the open.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!began && std::chrono::steady_clock::now() < deadline) {
    const std::optional<std::string> line = q.line(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    watch(*line);
  }
  ASSERT_TRUE(began) << "the upload did not begin";

  const auto asked = std::chrono::steady_clock::now();
  const std::string cancelled = testing::request(q, 5, "cancel_destination_job", R"({"jobId":")" + job_id + R"("})");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_NE(cancelled.find(R"("ok")"), std::string::npos) << cancelled;
  EXPECT_LT(answered - asked, 2s);
  int id = 10;
  EXPECT_EQ(testing::wait_for_job_state(q, id, "get_destination_job", job_id, "cancelled", 4s), "cancelled");
  // The open was the step held: the FIFO is all there is in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(held.parent_path()))
    names.push_back(entry.path().filename().string() + (entry.is_fifo() ? " (fifo)" : ""));
  EXPECT_EQ(names, std::vector<std::string>{"Sunset.jpg (fifo)"});
  q.close_stdin();
  EXPECT_EQ(q.wait(10s), 0);
}

// The server's TLS hello is kept back from the delivery, which curl waits for inside
// a call that no stop reaches until its 20 s connect limit: a cancel still ends the
// run at once, and frees the upload's slot and the runner, so that the next delivery
// to that server begins at once.
class HeldHelloHostTransferDelivery : public HostTransferDelivery {
 protected:
  HeldHelloHostTransferDelivery() : HostTransferDelivery("1000000") {}
};

TEST_P(HeldHelloHostTransferDelivery, CancelEndsTheRunAndTheNextDeliveryBeginsAtOnce) {
  test::HoldingRelay relay(host_.port);
  ASSERT_NE(relay.port, 0);
  relay.hold_tls_hello();
  Child q = program();
  ASSERT_TRUE(q.started());
  const std::string job_id = request_delivery(q, {}, relay.port);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(test::wait_until([&] { return relay.held() > 0; }, 60s)) << "the server's hello was not held";

  const auto asked = std::chrono::steady_clock::now();
  const std::string cancelled = testing::request(q, 5, "cancel_destination_job", R"({"jobId":")" + job_id + R"("})");
  ASSERT_NE(cancelled.find(R"("ok")"), std::string::npos) << cancelled;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  int id = 10;
  EXPECT_EQ(testing::wait_for_job_state(q, id, "get_destination_job", job_id, "cancelled", 2s), "cancelled");

  relay.release();
  ASSERT_NE(request_delivery(q, {}, relay.port), job_id);
  // A held slot or runner would keep it back for most of the 20 s.
  EXPECT_TRUE(test::wait_until([&] { return host_.first_upload().has_value(); }, 8s))
      << "the next delivery did not begin";
  q.close_stdin();
  EXPECT_EQ(q.wait(10s), 0);
}

TEST_P(ExitingHostTransferDelivery, EndOfInputEndsTheProgramWithinFiveSecondsAndStopsTheUpload) {
  Child q = program();
  ASSERT_TRUE(q.started());
  ASSERT_FALSE(start_delivery(q).empty());
  ASSERT_FALSE(HasFailure());
  q.close_stdin();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(q.wait(5s), 0) << "the program did not end within 5 s of its input";
  EXPECT_LT(host_.last_growth_after(remote_name_, closed), 5s);
  if (host_.protocol() != "sftp") {
    ASSERT_TRUE(test::wait_until([&] { return server_logged("FAIL UPLOAD"); }, 15s));
    EXPECT_FALSE(server_logged("OK UPLOAD"));
  }
  EXPECT_LT(host_.size_of(remote_name_).value_or(0), file_size());
}

INSTANTIATE_TEST_SUITE_P(Protocols, CancelledHostTransferDelivery, ::testing::Values("ftp", "ftps-explicit"),
                         test::loopback_protocol_name);
INSTANTIATE_TEST_SUITE_P(Protocols, HeldHelloHostTransferDelivery, ::testing::Values("ftps-explicit"),
                         test::loopback_protocol_name);
INSTANTIATE_TEST_SUITE_P(Protocols, HeldOpenHostTransferDelivery, ::testing::Values("sftp"),
                         test::loopback_protocol_name);
INSTANTIATE_TEST_SUITE_P(Protocols, ExitingHostTransferDelivery, ::testing::Values("ftp", "ftps-explicit", "sftp"),
                         test::loopback_protocol_name);

}  // namespace
}  // namespace quillet
