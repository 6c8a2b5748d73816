/*
 * Checks that asking a registry twice for a key id gives the same gate, that a gate lets one
 * holder in at a time, and that separate registries are independent. A permit is held by an
 * optional, and resetting it frees the gate for the next waiter.
 */
#include "ai/gemini_dispatch/key_gates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "services/services.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::ai::gemini_dispatch {
namespace {

using namespace std::chrono_literals;

TEST(GeminiKeyGates, OneGatePerKeyId) {
  GeminiKeyGates gates;
  auto a = gemini_key_gate(gates, "key-a");
  EXPECT_EQ(gemini_key_gate(gates, "key-a"), a);
  auto held = try_permit(a);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(try_permit(gemini_key_gate(gates, "key-a")).has_value()) << "the key is busy";
  EXPECT_TRUE(try_permit(gemini_key_gate(gates, "key-b")).has_value()) << "other keys are independent";

  // A waiter queues at the busy key and gets the permit as soon as the holder lets go.
  std::stop_source never;
  std::optional<SemaphorePermit> waited;
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    waited = cancellable_permit(never.get_token(), gemini_key_gate(gates, "key-a"));
    served = true;
  });
  // The permit must not be released before the waiter is in the queue; otherwise it could find the
  // gate free and the handover would go untested. waited is a plain variable, so it is read after
  // the join.
  EXPECT_TRUE(test::wait_until([&] { return a->queued() == 1; })) << "the waiter queues at the gate of its key";
  EXPECT_FALSE(served.load());
  held.reset();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->held());

  // Each service context holds one registry; two contexts share nothing.
  test::TempDir one_dir, two_dir;
  Services one{ProfileLayout(one_dir.path())}, two{ProfileLayout(two_dir.path())};
  auto gate = gemini_key_gate(one.shared<GeminiKeyGates>(), "key-a");
  EXPECT_EQ(gemini_key_gate(one.shared<GeminiKeyGates>(), "key-a"), gate);
  EXPECT_NE(gemini_key_gate(two.shared<GeminiKeyGates>(), "key-a"), gate);
  // The same id in the test's own registry also names a different gate.
  EXPECT_NE(gate, a);
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
