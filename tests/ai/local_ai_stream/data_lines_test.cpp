/*
 * Checks how the payloads of the data lines are picked out of one block of an event stream,
 * including line ends and field names that nearly match.
 */
#include "ai/local_ai_stream/data_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ai::local_ai_stream {
namespace {

// Copies the payloads into strings so that they can be compared with the table by value.
std::vector<std::string> payloads(std::string_view block) {
  std::vector<std::string> out;
  for (auto p : stream_data_payloads(block)) out.emplace_back(p);
  return out;
}

TEST(StreamDataPayloads, DataLinesOnlyWithOneSpaceRemoved) {
  using V = std::vector<std::string>;
  // One space after the colon is removed, so two spaces leave " x", and a tab stays. An empty
  // payload still counts as one entry, unlike a "data" line without a colon, which gives none.
  // Field names must match in case and start the line.
  struct Case {
    const char* block;
    V expected;
  } cases[] = {
      {"data: {\"a\":1}", V{"{\"a\":1}"}},
      {"data:{\"a\":1}", V{"{\"a\":1}"}},
      {"data:  x", V{" x"}},
      {"data:\tx", V{"\tx"}},
      {"data:", V{""}},
      {"data: ", V{""}},
      {"data: a\r\ndata: b\r\n", V{"a", "b"}},
      {"data: a\ndata: b\r\n", V{"a", "b"}},
      {"data: a\r", V{"a\r"}},  // a last line without LF keeps its CR
      {"data: a\rb\n", V{"a\rb"}},
      {"event: message\ndata: x\n: comment", V{"x"}},
      {"Data: x\nDATA: x\n data: x\ndata\nid: 1\nretry: 5", V{}},
      {"", V{}},
      {"\n\n", V{}},
      {"data: [DONE]", V{"[DONE]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(payloads(c.block), c.expected) << c.block;
}

}  // namespace
}  // namespace quillet::ai::local_ai_stream
