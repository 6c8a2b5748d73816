/*
 * Feeds bytes through real pipes to the readers of a connector's output and checks the lines, the
 * events and the stop calls that come out. The tests go from the inside outwards: splitting into
 * capped lines, turning one line into an event, hiding a secret, and last whole streams with their
 * limits. pipe_with supplies the input for the line and stream tests, and read_stream_events
 * collects what a stream reader reports.
 */
#include "runner/automation_runner/output_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "lib/json/write.h"

namespace quillet::runner::automation_runner {
namespace {

// A pipe whose read end is returned; `bytes` are written from a thread of its own
// (a pipe holds only 64 KiB) and the write end closed after them.
int pipe_with(std::string bytes) {
  int fds[2];
  // Aborts because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns an int.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The thread takes over the bytes and the write end, and is detached so that the caller can
  // start reading while it still writes. Its close is what lets the reader see the end of the
  // stream.
  std::thread([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write to a pipe may take only part of the bytes, so the loop goes on from where it
      // stopped.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return fds[0];
}

// Reads until the reader returns nothing, which marks the end of the stream; an empty line is
// still a line. The default cap is 64 KiB.
std::vector<CappedLine> all_lines(std::string bytes, std::size_t max = 65536) {
  PipeLineReader reader(pipe_with(std::move(bytes)));
  std::vector<CappedLine> out;
  while (auto line = reader.read_capped_line(max)) out.push_back(std::move(*line));
  return out;
}

TEST(ReadCappedLine, SplitsKeepsAndFlagsLines) {
  // One line exactly at the cap and one a single byte over it, to fix on which side the flag is
  // set.
  const std::string exact(65536, 'a');
  const std::string over(65537, 'b');
  // Across the 8 KiB buffer: the kept part of an over-long line, then the next line intact.
  auto lines = all_lines(exact + "\n" + over + "\nnext\r\n\n\rlast\r");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].bytes, exact);
  EXPECT_FALSE(lines[0].over_long);
  // The 65,537th byte is dropped and does not turn up at the start of the next line.
  EXPECT_EQ(lines[1].bytes, std::string(65536, 'b'));
  EXPECT_TRUE(lines[1].over_long);
  EXPECT_EQ(lines[2].bytes, "next");  // one CR removed with the LF
  EXPECT_EQ(lines[3].bytes, "");
  EXPECT_EQ(lines[4].bytes, "\rlast");  // unterminated last line still counts
  EXPECT_FALSE(lines[4].over_long);

  EXPECT_TRUE(all_lines("").empty());
  EXPECT_EQ(all_lines("a\n").size(), 1u);  // no phantom empty line after the last break
}

std::string event_text(const json::Value& v) { return json::write_compact(v); }

// The over-long case holds valid JSON, so the flag decides before the content is looked at.
// Members the reader has no rule for, such as "n", pass through unchanged.
TEST(StdoutLineEvent, ObjectsPassOtherLinesBecomeWarnings) {
  auto warning = [](std::string message) {
    return R"({"type":"runner_protocol_error","level":"warning","message":")" + message + R"("})";
  };
  struct Case { CappedLine line; std::string event; };
  for (const Case& c : std::vector<Case>{
           {{R"(  {"type":"log","message":"hi","n":1} )", false}, R"({"type":"log","message":"hi","n":1})"},
           {{R"({"type":"x"})", true}, warning("Connector stdout line exceeded 64 KiB")},
           {{"{\"type\":\"\xFF\"}", false}, warning("Connector stdout was not UTF-8")},
           {{R"({"type":""})", false}, warning("Connector event must be an object with a non-empty string type")},
           {{R"({"type":3})", false}, warning("Connector event must be an object with a non-empty string type")},
           {{R"(["type"])", false}, warning("Connector event must be an object with a non-empty string type")},
       }) {
    EXPECT_EQ(event_text(stdout_line_event(c.line)), c.event) << c.line.bytes;
  }
  // The rest of the message depends on the parser's wording, so only its start is compared.
  for (std::string bad : {"", "{", "not json"}) {
    std::string text = event_text(stdout_line_event({bad, false}));
    EXPECT_TRUE(text.starts_with(R"({"type":"runner_protocol_error","level":"warning","message":"Invalid connector NDJSON: )"))
        << bad << " -> " << text;
  }
}

TEST(StderrLineEvent, TrimmedLogLinesBlankOnesDropped) {
  EXPECT_EQ(event_text(*stderr_line_event({"  oops \t", false})), R"({"type":"log","level":"error","message":"oops"})");
  // On stderr a byte that is not UTF-8 becomes the replacement character EF BF BD and the line is
  // kept, while on stdout the whole line gives way to a warning.
  EXPECT_EQ(event_text(*stderr_line_event({"bad \xFF byte", false})),
            "{\"type\":\"log\",\"level\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
  // The kept part of an over-long line is not shown; the message stands in its place.
  EXPECT_EQ(event_text(*stderr_line_event({"x", true})),
            R"({"type":"log","level":"error","message":"Connector stderr line exceeded 64 KiB"})");
  EXPECT_FALSE(stderr_line_event({"", false}));
  EXPECT_FALSE(stderr_line_event({" \t", false}));
}

// What a stream reader reported: its events as compact JSON in order, and how often it asked for a
// stop.
struct StreamRun {
  std::vector<std::string> events;
  int stops = 0;
};

// Runs one reader to the end of its stream. The callbacks write into a local by reference, which
// works because the reader calls them before it returns.
StreamRun read_stream_events(bool stdout_stream, std::string bytes, StreamLimits limits = {},
                             const SecretRedaction& redaction = {}) {
  StreamRun run;
  auto sink = [&](json::Value v) { run.events.push_back(event_text(v)); };
  auto stop = [&] { ++run.stops; };
  int fd = pipe_with(std::move(bytes));
  if (stdout_stream)
    read_connector_stdout(fd, limits, sink, stop, redaction);
  else
    read_connector_stderr(fd, limits, sink, stop, redaction);
  return run;
}

// The secret is trimmed first and then needs at least eight bytes. Ten blanks therefore trim to
// nothing and leave the text alone, and very short values do not blot out ordinary words.
TEST(SecretRedaction, EveryWholeOccurrenceOfAKeyLongEnoughToBeOne) {
  struct Case {
    std::string name;
    std::string secret;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"each occurrence", "AIzaKey123", "AIzaKey123 and AIzaKey123AIzaKey123.",
       "[redacted] and [redacted][redacted]."},
      {"padding is not part of it", "  AIzaKey123\n", "k=AIzaKey123", "k=[redacted]"},
      {"a part of it is not it", "AIzaKey123", "AIzaKey12 and IzaKey123", "AIzaKey12 and IzaKey123"},
      {"eight bytes are hidden", "abcdefgh", "xabcdefghx", "x[redacted]x"},
      {"seven are not looked for", "abcdefg", "abcdefg", "abcdefg"},
      {"one character is not looked for", "a", "a cat", "a cat"},
      {"nor an empty one", "", "text", "text"},
      {"nor a blank one", "          ", "a          b", "a          b"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    SecretRedaction(c.secret).apply(text);
    EXPECT_EQ(text, c.redacted) << c.name;
  }
  std::string untouched = "AIzaKey123";
  // A redaction built without a secret changes nothing; it is also the default of
  // read_stream_events.
  SecretRedaction().apply(untouched);
  EXPECT_EQ(untouched, "AIzaKey123");
}

TEST(ConnectorStreams, BothStreamsAreRedactedAsTheyComeInWhileTheLimitsCountWhatWasWritten) {
  const SecretRedaction redaction("AIzaKey123");
  const std::string line = R"({"type":"log","message":"key AIzaKey123"})";
  // The secret is replaced inside the message, and the line still parses as the same kind of
  // event.
  EXPECT_EQ(read_stream_events(true, line + "\n", {}, redaction).events,
            std::vector<std::string>{R"({"type":"log","message":"key [redacted]"})"});
  EXPECT_EQ(read_stream_events(false, "  failed with AIzaKey123 \n", {}, redaction).events,
            std::vector<std::string>{R"({"type":"log","level":"error","message":"failed with [redacted]"})"});
  // 20 bytes written, 14 once redacted: the limit of 19 is passed.
  auto over = read_stream_events(false, "a AIzaKey1234567890 b\n", StreamLimits{65536, 100, 19},
                                 SecretRedaction("AIzaKey1234567890"));
  // Counted after redaction the line would fit the limit, so the stop shows that the bytes are
  // counted before the secret is replaced.
  EXPECT_EQ(over.stops, 1);
  EXPECT_EQ(over.events.size(), 1u);  // the limit's own event only
}

TEST(ConnectorStreams, TheLineAfterTheLimitStopsTheStreamUnhandled) {
  std::string lines;
  for (int i = 1; i <= 20001; ++i) lines += R"({"type":"n","i":)" + std::to_string(i) + "}\n";
  auto out = read_stream_events(true, lines);
  ASSERT_EQ(out.events.size(), 20001u);
  EXPECT_EQ(out.events[19999], R"({"type":"n","i":20000})");
  EXPECT_EQ(out.events.back(), std::string(R"({"type":"runner_protocol_error","level":"error","message":")") +
                                   kStdoutLimitMessage + "\"}");
  EXPECT_EQ(out.stops, 1);

  // Exactly at the limit the stream simply ends.
  auto at_limit = read_stream_events(true, lines.substr(0, lines.rfind("{\"type\"")));
  // The input was cut at the last object, which leaves 20,000 whole lines. Reaching the limit is
  // neither an error nor a stop.
  EXPECT_EQ(at_limit.events.size(), 20000u);
  EXPECT_EQ(at_limit.stops, 0);

  // Blank stderr lines count against the limit though they make no event.
  auto err = read_stream_events(false, "a\n\n\nb\n", StreamLimits{65536, 3, 1 << 20});
  // "a" and the two blank lines use up the limit of 3, so "b" is the line that passes it. The
  // events are "a" and the limit's error.
  ASSERT_EQ(err.events.size(), 2u);
  EXPECT_EQ(err.events[1], std::string(R"({"type":"runner_protocol_error","level":"error","message":")") +
                               kStderrLimitMessage + "\"}");
  EXPECT_EQ(err.stops, 1);

  // The byte total counts kept bytes only.
  auto bytes = read_stream_events(false, "12345\n" + std::string(100, 'x') + "\n", StreamLimits{10, 100, 15});
  // With a cap of 10 the lines count 5 and 10 bytes, which is exactly the limit of 15. The 90
  // bytes cut off the second line are not added.
  ASSERT_EQ(bytes.events.size(), 2u);
  EXPECT_EQ(bytes.events[1], R"({"type":"log","level":"error","message":"Connector stderr line exceeded 64 KiB"})");
  EXPECT_EQ(bytes.stops, 0);
  auto over_bytes = read_stream_events(false, "12345\n123456789012\n", StreamLimits{10, 100, 14});
  // The same sum of 15 now passes a limit of 14, so the second event is the limit's error and not
  // the over-long message.
  ASSERT_EQ(over_bytes.events.size(), 2u);
  EXPECT_EQ(over_bytes.stops, 1);
}

}  // namespace
}  // namespace quillet::runner::automation_runner
