#include "gemini_dispatch/key_gates.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillet {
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

  // A waiter gets the permit as soon as the holder lets go.
  std::stop_source never;
  std::optional<SemaphorePermit> waited;
  std::thread waiter([&] { waited = cancellable_permit(never.get_token(), gemini_key_gate(gates, "key-a")); });
  std::this_thread::sleep_for(50ms);
  held.reset();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->held());

  // Separate registries (separate service contexts) share nothing.
  GeminiKeyGates other;
  EXPECT_NE(gemini_key_gate(other, "key-a"), a);
}

}  // namespace
}  // namespace quillet
