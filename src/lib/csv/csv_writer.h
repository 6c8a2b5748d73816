#pragma once
// Writing CSV records: a one-byte separator, a field quoted only when it holds the
// separator, a double quote, CR or LF (quotes inside doubled), LF after every
// record. A record of one empty field is written as "" so that it never reads back
// as a blank line. Output is gathered in a buffer (8 KiB unless told otherwise)
// and handed to a sink.

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet {

class CsvWriter {
 public:
  // Receives the bytes of full buffers and of each flush; an error stops the writer.
  using Sink = std::function<Status(std::string_view bytes)>;

  static constexpr std::size_t kBufferSize = 8 * 1024;

  CsvWriter(char separator, Sink sink, std::size_t buffer_size = kBufferSize);
  // Writes to an open file descriptor, which stays the caller's to close. Error
  // texts are the system's ("<strerror text> (os error N)").
  static CsvWriter to_fd(char separator, int fd, std::size_t buffer_size = kBufferSize);

  CsvWriter(CsvWriter&&) = default;
  CsvWriter& operator=(CsvWriter&&) = default;

  // One field of the current record; end_record closes the record.
  Status write_field(std::string_view field);
  Status end_record();

  // A whole record.
  Status write_record(std::span<const std::string> fields);
  Status write_record(std::span<const std::string_view> fields);
  Status write_record(std::initializer_list<std::string_view> fields);

  // Hands everything buffered to the sink. Nothing is flushed on destruction: a
  // caller that wants the output flushes and sees the error.
  Status flush();

 private:
  Status drain_if_full();
  Status failed() const;

  char separator_;
  // The bytes that make a field quoted: the separator, '"', CR and LF.
  std::array<bool, 256> quoted_{};
  Sink sink_;
  std::size_t buffer_size_;
  std::string buffer_;
  std::size_t fields_in_record_ = 0;
  bool last_field_empty_ = false;
  // The first sink error; every later call reports it again.
  std::optional<std::string> error_;
};

}  // namespace quillet
