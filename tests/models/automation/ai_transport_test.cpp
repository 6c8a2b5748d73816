#include "models/automation/ai_transport.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillet {
namespace {

// Requests, settings and run documents name a transport exactly; anything else must
// stay unknown so that the caller answers its own "transport invalid".
TEST(AiTransport, NamesReadBackExactlyAndNothingElseReads) {
  for (const AiTransportRow& row : kAiTransports) {
    EXPECT_EQ(parse_ai_transport(row.name), row.transport) << row.name;
    EXPECT_EQ(ai_transport_name(row.transport), row.name);
  }
  EXPECT_EQ(ai_transport_name(AiTransport::api), "api");
  EXPECT_EQ(ai_transport_name(AiTransport::browser), "browser");
  EXPECT_EQ(ai_transport_name(AiTransport::local), "local");
  for (std::string_view text : {"", "API", "Browser", " api", "local ", "web", "gemini-api", "lo"})
    EXPECT_FALSE(parse_ai_transport(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace quillet
