#pragma once
// Reading a connector's two output streams line by line within fixed bounds, and
// turning each line into the event the protocol handler takes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace quillet::runner::automation_runner {

struct StreamLimits {
  std::size_t line_bytes = 65536;        // kept of one line; more makes it over-long
  std::size_t lines = 20000;             // reading one more stops the stream
  std::size_t total_bytes = 33554432;    // kept bytes of the whole stream
};

// The secret a connector's run was handed (its automation API key), kept out of
// everything the connector prints: each occurrence in a line becomes "[redacted]"
// as the line comes in, before any later clipping could keep a part of it. A value
// shorter than kMinRedactedSecretBytes is not looked for: the program stores no
// key that short, and hiding one or two common characters would garble every line.
class SecretRedaction {
 public:
  static constexpr std::string_view kReplacement = "[redacted]";
  static constexpr std::size_t kMinRedactedSecretBytes = 8;

  SecretRedaction() = default;  // hides nothing
  explicit SecretRedaction(std::string_view secret);  // surrounding white space is not part of it
  void apply(std::string& text) const;

 private:
  std::string secret_;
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
// the stream ends; each line is redacted first. When a limit is passed the line
// that passed it is not handled: the limit event goes to `sink`, then `stop` kills
// the process. The limits count the bytes the connector wrote. The pipe is closed
// on return.
void read_connector_stdout(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop, const SecretRedaction& redaction = {});
void read_connector_stderr(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop, const SecretRedaction& redaction = {});

}  // namespace quillet::runner::automation_runner
