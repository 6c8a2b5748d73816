#pragma once
// Reading a connector's two output streams line by line within fixed bounds, and
// turning each line into the event the protocol handler takes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "lib/json/value.h"

namespace quillet::ai::automation_runner {

struct StreamLimits {
  std::size_t line_bytes = 65536;        // kept of one line; more makes it over-long
  std::size_t lines = 20000;             // reading one more stops the stream
  std::size_t total_bytes = 33554432;    // kept bytes of the whole stream
};

struct CappedLine {
  std::string bytes;  // at most StreamLimits::line_bytes, without the line break
  bool over_long = false;
};

// A pipe read through an 8 KiB buffer. Owns the descriptor.
class PipeLineReader {
 public:
  explicit PipeLineReader(int fd);
  ~PipeLineReader();
  PipeLineReader(const PipeLineReader&) = delete;
  PipeLineReader& operator=(const PipeLineReader&) = delete;

  // The next line (one trailing CR removed; an unterminated last line counts when
  // it has bytes), or none at the end of the stream or on a read error.
  std::optional<CappedLine> read_capped_line(std::size_t max_line_bytes);

 private:
  bool fill();
  int fd_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

inline constexpr const char* kStdoutLimitMessage =
    "Connector produced too much output; the process was stopped.";
inline constexpr const char* kStderrLimitMessage =
    "Connector produced too much error output; the process was stopped.";

// The event of one standard-output line: the connector's own object, or a
// "runner_protocol_error" warning saying why the line was not one.
json::Value stdout_line_event(const CappedLine& line);
// The "log" event of one standard-error line; none for a blank line.
std::optional<json::Value> stderr_line_event(const CappedLine& line);

using EventSink = std::function<void(json::Value)>;

// Hands the events of every line to `sink`, one at a time in line order, until
// the stream ends. When a limit is passed the line that passed it is not handled:
// the limit event goes to `sink`, then `stop` kills the process. The pipe is
// closed on return.
void read_connector_stdout(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop);
void read_connector_stderr(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop);

}  // namespace quillet::ai::automation_runner
