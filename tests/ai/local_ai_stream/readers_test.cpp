/*
 * Feeds whole reply streams to the incremental readers and checks the final answer or error
 * together with the progress reports made on the way. Each table row is read in one piece, cut in
 * two at each position, and byte by byte, and the runs must agree, so a reader may not depend on
 * where the network splits the data. The event reader is tested in its OpenAI-compatible and LM
 * Studio forms, the line reader with Ollama's objects. A last test checks the size cap on a reply.
 */
#include "ai/local_ai_stream/readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillet::ai::local_ai_stream {
namespace {

// What one reading gave: the outcome ("answer <text> <prompt>/<completion>" or the
// error) and every progress report ("<state>:<delta>").
struct ReadRun {
  std::string outcome;
  std::vector<std::string> reports;
  bool operator==(const ReadRun&) const = default;
};

// Lets GoogleTest print a readable run when two of them differ.
std::ostream& operator<<(std::ostream& os, const ReadRun& r) {
  os << r.outcome << " [";
  for (const auto& s : r.reports) os << s << ";";
  return os << "]";
}

// An error is returned bare, without the "answer" prefix, so a row's expected text tells success
// from failure.
std::string outcome_of(const Result<LocalAiAnswer>& r) {
  if (!r) return r.error();
  return "answer " + r->text + " " + std::to_string(r->prompt_tokens) + "/" + std::to_string(r->completion_tokens);
}

// Feeds the stream in the given pieces to a new reader; the clock stands still, so
// reasoning after the first report is held back whatever the pieces.
template <class Reader>
ReadRun read_pieces(Reader reader, const std::vector<std::string_view>& pieces) {
  auto reports = std::make_shared<std::vector<std::string>>();
  auto callback = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
      [reports](LocalAiProgressUpdate u) { reports->push_back(u.state + ":" + u.delta); });
  const auto t0 = std::chrono::steady_clock::now();
  LocalAiRequestProgress progress = start_local_ai_request_progress(callback, [t0] { return t0; });
  ReadRun run;
  for (std::string_view piece : pieces) {
    // A value from feed means that the reading is over, by an answer or an error. The remaining
    // pieces are not fed and finish is not called.
    if (auto outcome = reader.feed(piece, progress)) {
      run.outcome = outcome_of(*outcome);
      run.reports = *reports;
      return run;
    }
  }
  // Reached when the input ran out before the reader reached a verdict; finish then decides what
  // the partial input is worth.
  run.outcome = outcome_of(reader.finish(progress));
  run.reports = *reports;
  return run;
}

// The stream read whole, cut once at every byte, and byte by byte must all give
// the same run; that run is returned.
template <class MakeReader>
ReadRun read_every_split(std::string_view stream, MakeReader make) {
  // A reader carries state from piece to piece, so make() supplies a new one for each run.
  const ReadRun whole = read_pieces(make(), {stream});
  // Starts at 1 and stops before the end so that both parts hold at least one byte. An empty
  // stream skips the loop; it is then read once as a single empty piece and once as no pieces at
  // all.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ReadRun split = read_pieces(make(), {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(split, whole) << "cut at " << cut << " of " << stream;
    // One failing cut is enough; going on would report much the same difference for many later
    // positions.
    if (split != whole) break;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(read_pieces(make(), bytes), whole) << "byte by byte: " << stream;
  return whole;
}

using Reports = std::vector<std::string>;

struct StreamCase {
  std::string stream;
  std::string outcome;
  Reports reports;
};

// N is deduced from the array, so a table can grow without a count to keep up to date.
template <size_t N, class MakeReader>
void expect_runs(const StreamCase (&cases)[N], MakeReader make) {
  for (const auto& c : cases) {
    const ReadRun run = read_every_split(c.stream, make);
    EXPECT_EQ(run.outcome, c.outcome) << c.stream;
    EXPECT_EQ(run.reports, c.reports) << c.stream;
  }
}

// An event ends at a blank line, so "[DONE]" followed by a single line feed is not seen and the
// answer stays incomplete. A refusal is remembered: the good content and finish that come after it
// do not turn the reply into an answer.
TEST(LocalAiEventReader, OpenAiCompatibleStreams) {
  // In the reasoning row the empty "reasoning" still hides the "Y" beside it, so the held text is
  // "b" and not "bY". In "data:  [DONE]" one space is removed and " [DONE]" is left, which is not
  // the marker and goes to the JSON parser, where the D stands at column 3. The bad UTF-8 byte is
  // number 12 counted from 0 at the start of "data: ", not at the payload. A missing index is
  // accepted, but 0.0 is not taken for 0.
  const StreamCase cases[] = {
      // Two content deltas, a finish, a comment, the usage, the end marker; what
      // follows the marker is never read.
      {"data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"[1,\"}}]}\n\n"
       "data:{\"choices\":[{\"delta\":{\"content\":\"2]\"}}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n\n"
       ": keep-alive\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
       "data: [DONE]\n\nnot an event at all",
       "answer [1,2] 3/4", Reports{"waiting:", "answering:"}},
      // No usage: no token counts.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\ndata:[DONE]\r\n\r\n",
       "answer {} 0/0", Reports{"waiting:", "answering:"}},
      // Mixed separators: the earlier one wins (the CR before "\n\n" stays in the
      // event's last line, where JSON reads it as white space).
      {"data: {\"choices\":[{\"delta\":{\"content\":\"[1]\"}}]}\r\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\r\n\r\n\n"
       "data: [DONE]\n\n",
       "answer [1] 0/0", Reports{"waiting:", "answering:"}},
      // One event's data lines are joined by a line feed into one document.
      {"event: delta\ndata: {\"choices\":[{\"delta\":\ndata: {\"content\":\"[1]\"},\"finish_reason\":\"stop\"}]}\n\n"
       "event: end\n\ndata: [DONE]\n\n",
       "answer [1] 0/0", Reports{"waiting:", "answering:"}},
      // Reasoning: "reasoning" hides "reasoning_content"; held back while thinking.
      {"data: {\"choices\":[{\"delta\":{\"reasoning\":\"a\",\"reasoning_content\":\"X\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"b\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"\",\"reasoning_content\":\"Y\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"1\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       "answer 1 0/0", Reports{"waiting:", "thinking:a", "answering:b"}},
      // Endings that are not an answer.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"{}\"}}]}\n\ndata: [DONE]\n\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"data: {\"choices\":[{\"delta\":{\"refusal\":\"no\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\ndata: [DONE]\n\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:"}},
      {"", "quillet:localAiResponseIncomplete", Reports{"waiting:"}},
      // Failures inside the stream.
      {"data:  [DONE]\n\n", "quillet:localAiResponseInvalid|expected value at line 1 column 3", Reports{"waiting:"}},
      {"data: {\"error\":\"boom\"}\n\n", "quillet:localAiRequestFailed|\"boom\"", Reports{"waiting:"}},
      {"data: {\"error\":{\"message\":\"out of memory\",\"code\":500}}\n\n",
       "quillet:localAiRequestFailed|{\"message\":\"out of memory\",\"code\":500}", Reports{"waiting:"}},
      {"data: {\"error\":null}\n\n", "quillet:localAiRequestFailed|null", Reports{"waiting:"}},
      {"data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"{}\"}}]}\n\n", "quillet:localAiResponseInvalid",
       Reports{"waiting:"}},
      {"data: {\"choices\":[{\"index\":0.0,\"delta\":{}}]}\n\n", "quillet:localAiResponseInvalid", Reports{"waiting:"}},
      {"data: {\"a\":\"\xC3\x28\"}\n\n", "quillet:localAiResponseInvalid|invalid UTF-8 sequence at byte 12",
       Reports{"waiting:"}},
  };
  // With false the reader expects OpenAI-compatible events and knows the [DONE] marker.
  expect_runs(cases, [] { return LocalAiEventReader(false); });
}

TEST(LocalAiEventReader, LmStudioNativeStreams) {
  // Its output holds a reasoning item and a message, so the expected answer "[7]" also shows that
  // the reasoning is left out of the text.
  const std::string end =
      "event: chat.end\ndata: {\"type\":\"chat.end\",\"result\":{\"output\":[{\"type\":\"reasoning\",\"content\":\"r\"},"
      "{\"type\":\"message\",\"content\":\"[7]\"}],\"stats\":{\"input_tokens\":10,\"total_output_tokens\":20}}}\n\n";
  // The start of reasoning reports thinking with an empty delta; the text that follows is held and
  // leaves with the change to answering. A numeric type is passed over. [DONE] has no meaning in
  // this format and is parsed as JSON, failing on the D at column 2; in the first row it does no
  // harm because the end event has already finished the reading. A tool call fails the stream even
  // though a good end event follows.
  const StreamCase cases[] = {
      // The answer comes from the end event's result alone, never from the deltas.
      {"event: chat.start\ndata: {\"type\":\"chat.start\"}\n\n"
       "data: {\"type\":\"reasoning.start\"}\n\n"
       "data: {\"type\":\"reasoning.delta\",\"content\":\"thinking hard\"}\n\n"
       "data: {\"type\":\"reasoning.end\"}\n\n"
       "data: {\"type\":\"message.start\"}\n\n"
       "data: {\"type\":\"message.delta\",\"content\":\"ignored\"}\n\n"
       "data: {\"type\":7}\n\n" +
           end + "data: [DONE]\n\n",
       "answer [7] 10/20", Reports{"waiting:", "thinking:", "answering:thinking hard"}},
      {"data: {\"type\":\"chat.end\"}\n\n", "quillet:localAiResponseInvalid", Reports{"waiting:"}},
      {"data: [DONE]\n\n", "quillet:localAiResponseInvalid|expected value at line 1 column 2", Reports{"waiting:"}},
      {"data: {\"type\":\"tool_call.start\"}\n\n" + end, "quillet:localAiResponseInvalid", Reports{"waiting:"}},
      {"data: {\"type\":\"message.start\"}\n\n", "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
  };
  expect_runs(cases, [] { return LocalAiEventReader(true); });
}

TEST(OllamaLineReader, ObjectsPerLineAndAcrossLines) {
  // Has no line feed of its own, so a row that ends with it tests the read at the end of input.
  // The empty tool_calls list is accepted, while a list with an entry gives invalid.
  const std::string final_object =
      "{\"message\":{\"content\":\"2]\",\"tool_calls\":[]},\"done\":true,\"done_reason\":\"stop\","
      "\"prompt_eval_count\":7,\"eval_count\":2}";
  const StreamCase cases[] = {
      // Blank lines are skipped, an object over several lines is read at its last
      // line, a last object without a line feed is read at the end.
      {"{\"message\":{\"role\":\"assistant\",\"thinking\":\"hm\"},\"done\":false}\n\n \t\r\n"
       "{\"message\":\n  {\"content\":\"[1,\"},\n \"done\":false}\n" +
           final_object,
       "answer [1,2] 7/2", Reports{"waiting:", "thinking:hm", "answering:"}},
      {"{\"message\":{\"content\":\"[2]\"},\"done\":true,\"done_reason\":\"stop\"}\n{\"never\":", "answer [2] 0/0",
       Reports{"waiting:", "answering:"}},
      {"{\"message\":{\"content\":\"{}\"},\"done\":true,\"done_reason\":\"length\"}\n",
       "quillet:localAiResponseIncomplete", Reports{"waiting:", "answering:"}},
      {"{\"message\":{\"content\":\"{}\"},\"done\":false}\n", "quillet:localAiResponseIncomplete",
       Reports{"waiting:", "answering:"}},
      {"", "quillet:localAiResponseIncomplete", Reports{"waiting:"}},
      {"{\"message\":{\"content\":\"{}\"}", "quillet:localAiResponseInvalid|EOF while parsing an object at line 1 column 27",
       Reports{"waiting:"}},
      {"{\"message\":{\"content\":\"{}\"}\n", "quillet:localAiResponseInvalid|EOF while parsing an object at line 2 column 0",
       Reports{"waiting:"}},
      {"{\"a\":1}}\n", "quillet:localAiResponseInvalid|trailing characters at line 1 column 8", Reports{"waiting:"}},
      {"{\"message\":{\"tool_calls\":[{\"function\":{}}]}}\n", "quillet:localAiResponseInvalid", Reports{"waiting:"}},
      {"{\"error\":\"model \\\"x\\\" not found\"}\n", "quillet:localAiRequestFailed|\"model \\\"x\\\" not found\"",
       Reports{"waiting:"}},
  };
  expect_runs(cases, [] { return OllamaLineReader(); });
}

TEST(LocalAiEventReader, EveryBodyByteCountsAgainstTheCap) {
  // A complete answer by itself; what follows it in the stream only adds to the size.
  const std::string head = "data: {\"choices\":[{\"delta\":{\"content\":\"[1]\"},\"finish_reason\":\"stop\"}]}\n\n";
  const std::string done = "data: [DONE]\n\n";
  auto stream_of = [&](size_t total) {
    // The 3 is the colon and the two line feeds around the padding. The total must be at least the
    // sum of the fixed parts, or this unsigned subtraction wraps around.
    const size_t padding = total - head.size() - done.size() - 3;
    return head + ":" + std::string(padding, 'x') + "\n\n" + done;
  };
  // The last byte of the stream is the one that closes the [DONE] event. In the longer stream that
  // same byte passes the cap, and the cap wins over the finished answer.
  for (size_t total : {kLocalAiMaxReplyBytes, kLocalAiMaxReplyBytes + 1}) {
    const std::string stream = stream_of(total);
    ASSERT_EQ(stream.size(), total);
    std::vector<std::string_view> pieces;
    // The pieces are views into the stream, which must outlive the run. Cutting at each position,
    // as the tables do, would read the whole large stream once for each of its bytes.
    for (size_t at = 0; at < stream.size(); at += 16384) pieces.push_back(std::string_view(stream).substr(at, 16384));
    const ReadRun run = read_pieces(LocalAiEventReader(false), pieces);
    EXPECT_EQ(run.outcome, total == kLocalAiMaxReplyBytes ? "answer [1] 0/0" : "quillet:localAiResponseInvalid");
  }
}

}  // namespace
}  // namespace quillet::ai::local_ai_stream
