#include "cloud/telemetry_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fake_cloud.h"
#include "platform/test_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::cloud {
namespace {

using test::CloudStall;
using test::FakeCloud;
using test::TempDir;

class TelemetrySenderTest : public ::testing::Test {
 protected:
  test::ScopedEnv opt_out_{kTelemetryOptOutVariable, std::nullopt};
  FakeCloud cloud_;
  TempDir root_;
  RealFileIo io_;
  TelemetrySender sender(const std::map<std::string, std::string>& changes = {}) {
    return cloud_telemetry_sender(io_, root_.path(), cloud_.endpoint(changes));
  }
};

TEST_F(TelemetrySenderTest, EachEventIsPostedAsOneDocument) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  TelemetryQueue queue(sender());
  ASSERT_TRUE(enqueue_telemetry_event(queue, "search_used", 3).value_or(false));
  ASSERT_TRUE(enqueue_telemetry_event(queue, "connector_used", 1, "stock-x2").value_or(false));
  ASSERT_TRUE(enqueue_telemetry_event(queue, "connector_failed", 1, "Stock_X").value_or(false));
  ASSERT_TRUE(test::wait_until([&] { return cloud_.server().request_count() == 3; }));
  queue.stop();

  const std::string id = test::read_text(root_ / "cloud" / "installation-id");
  ASSERT_EQ(id.size(), 36u);
  const std::string common = R"({"installationId":")" + id + R"(","appVersion":"0.19.2",)";
  const std::string tail = R"("os":"windows","arch":"x86_64","channel":"stable")";
  const std::string bodies[] = {
      common + R"("event":"search_used","count":3,)" + tail + "}",
      common + R"("event":"connector_used","count":1,)" + tail + R"(,"connector":"stock-x2"})",
      common + R"("event":"connector_failed","count":1,)" + tail + "}",
  };
  const auto requests = cloud_.server().requests();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/api/v1/telemetry");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, bodies[i]);
    // Nothing of the client's own goes out.
    EXPECT_FALSE(requests[i].has_header("Accept"));
    EXPECT_FALSE(requests[i].has_header("User-Agent"));
  }
}

TEST_F(TelemetrySenderTest, AFailedPostIsNotRepeated) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  TelemetryQueue queue(sender());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue_telemetry_event(queue, "folder_opened", 1).value_or(false));
  ASSERT_TRUE(test::wait_until([&] { return cloud_.server().request_count() >= 5; }));
  queue.stop();  // joins the sender: no request can follow
  EXPECT_EQ(cloud_.server().request_count(), 5u);
}

TEST_F(TelemetrySenderTest, AStalledCloudHoldsNoReporterAndNoExit) {
  CloudStall stall;
  cloud_.server().on([stall](const httplib::Request&, httplib::Response& res) mutable { stall.hold(res, 204); });
  auto queue = std::make_unique<TelemetryQueue>(sender());
  int accepted = 0;
  for (int i = 0; i < 200; ++i) accepted += enqueue_telemetry_event(*queue, "search_used", 1).value_or(false) ? 1 : 0;
  // 128 wait in the queue; at most one more was taken out by the sender.
  EXPECT_GE(accepted, 128);
  EXPECT_LE(accepted, 129);
  ASSERT_TRUE(test::wait_until([&] { return cloud_.server().request_count() == 1; }));

  // The post in flight is abandoned at once, well before its 10-second limit.
  const auto before = std::chrono::steady_clock::now();
  queue.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(cloud_.server().request_count(), 1u);
  stall.release();
}

TEST_F(TelemetrySenderTest, WithoutAUsableBaseNothingIsSentOrStored) {
  std::atomic<int> posts = 0;
  TelemetryQueue queue([&, plain = sender({{"QUILLET_TEST_CLOUD_BASE_URL",
                                            "http://" + std::string(FakeCloud::kHost) + "/api/v1"}})](
                           const TelemetryEvent& e, std::stop_token s) {
    plain(e, s);
    ++posts;
  });
  ASSERT_TRUE(enqueue_telemetry_event(queue, "search_used", 1).value_or(false));
  ASSERT_TRUE(test::wait_until([&] { return posts == 1; }));
  queue.stop();
  EXPECT_EQ(cloud_.server().request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "cloud"));
}

}  // namespace
}  // namespace quillet::cloud
