#include "runner/automation_runner/output_readers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::runner::automation_runner {

namespace {

json::Value protocol_event(const char* level, std::string message) {
  json::Object o;
  o.insert("type", json::Value("runner_protocol_error"));
  o.insert("level", json::Value(level));
  o.insert("message", json::Value(std::move(message)));
  return json::Value(std::move(o));
}

json::Value log_event(std::string message) {
  json::Object o;
  o.insert("type", json::Value("log"));
  o.insert("level", json::Value("error"));
  o.insert("message", json::Value(std::move(message)));
  return json::Value(std::move(o));
}

template <class Handle>
void read_capped_stream(int fd, const StreamLimits& limits, const SecretRedaction& redaction, const Handle& handle,
                        const EventSink& sink, const std::function<void()>& stop, const char* limit_message) {
  PipeLineReader reader(fd);
  std::size_t lines = 0;
  std::size_t total = 0;
  while (auto line = reader.read_capped_line(limits.line_bytes)) {
    ++lines;
    total += line->bytes.size();
    if (lines > limits.lines || total > limits.total_bytes) {
      sink(protocol_event("error", limit_message));
      stop();
      return;
    }
    redaction.apply(line->bytes);
    handle(*line);
  }
}

}  // namespace

SecretRedaction::SecretRedaction(std::string_view secret) {
  std::string trimmed = trim_unicode_whitespace(secret);
  if (trimmed.size() >= kMinRedactedSecretBytes) secret_ = std::move(trimmed);
}

void SecretRedaction::apply(std::string& text) const {
  if (secret_.empty()) return;
  for (std::size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at)) {
    text.replace(at, secret_.size(), kReplacement);
    at += kReplacement.size();
  }
}

PipeLineReader::PipeLineReader(int fd) : fd_(fd) {}

PipeLineReader::~PipeLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeLineReader::fill() {
  if (done_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    done_ = true;  // end of stream or a read error: both end the stream
    return false;
  }
}

std::optional<CappedLine> PipeLineReader::read_capped_line(std::size_t max_line_bytes) {
  CappedLine line;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) break;
    any = true;
    const char* start = buffer_ + begin_;
    const std::size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    const std::size_t room = max_line_bytes - std::min(max_line_bytes, line.bytes.size());
    if (take > room) line.over_long = true;
    line.bytes.append(start, std::min(take, room));
    begin_ += nl ? take + 1 : take;
    if (nl) {
      if (!line.bytes.empty() && line.bytes.back() == '\r') line.bytes.pop_back();
      return line;
    }
  }
  if (!any || (line.bytes.empty() && !line.over_long)) return std::nullopt;
  if (!line.bytes.empty() && line.bytes.back() == '\r') line.bytes.pop_back();
  return line;
}

json::Value stdout_line_event(const CappedLine& line) {
  if (line.over_long) return protocol_event("warning", "Connector stdout line exceeded 64 KiB");
  if (!is_valid_utf8(line.bytes)) return protocol_event("warning", "Connector stdout was not UTF-8");
  auto parsed = json::parse_json_value(trim_unicode_whitespace(line.bytes));
  if (!parsed.ok()) return protocol_event("warning", "Invalid connector NDJSON: " + std::string(parsed.error()));
  const json::Value* type = parsed->find("type");
  if (!parsed->is_object() || !type || !type->is_string() || type->as_string().empty())
    return protocol_event("warning", "Connector event must be an object with a non-empty string type");
  return std::move(*parsed);
}

std::optional<json::Value> stderr_line_event(const CappedLine& line) {
  if (line.over_long) return log_event("Connector stderr line exceeded 64 KiB");
  std::string text = trim_unicode_whitespace(utf8_lossy(line.bytes));
  if (text.empty()) return std::nullopt;
  return log_event(std::move(text));
}

void read_connector_stdout(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop, const SecretRedaction& redaction) {
  read_capped_stream(
      fd, limits, redaction, [&](const CappedLine& line) { sink(stdout_line_event(line)); }, sink, stop,
      kStdoutLimitMessage);
}

void read_connector_stderr(int fd, const StreamLimits& limits, const EventSink& sink,
                           const std::function<void()>& stop, const SecretRedaction& redaction) {
  read_capped_stream(
      fd, limits, redaction,
      [&](const CappedLine& line) {
        if (auto event = stderr_line_event(line)) sink(std::move(*event));
      },
      sink, stop, kStderrLimitMessage);
}

}  // namespace quillet::runner::automation_runner
