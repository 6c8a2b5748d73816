#pragma once
// Reading CSV records one at a time from a file: a one-byte separator, fields in
// double quotes where they hold the separator or line breaks (a doubled quote
// inside stands for one), CR, LF or CR LF ending a record, a UTF-8 byte-order mark
// at the start skipped, records of any length. Fields come as written, nothing
// trimmed. Blank lines are no records (a writer puts "" on a line that holds one
// empty field). The file is read 8 KiB at a time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace quillet {

class CsvReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  // Opens `path`; with `has_header` the first record is skipped unread (not even
  // checked as UTF-8). Errors are the system's text ("<strerror text> (os error N)").
  static Result<CsvReader> open(const std::filesystem::path& path, char separator, bool has_header);

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&& other) noexcept;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // Reads the next record into `fields`: true when one was read, false at the end.
  // A record that is not UTF-8 is an error of that record alone: the next call
  // reads the one after it. A failed read of the file is an error after which the
  // reader is at its end.
  Result<bool> next(std::vector<std::string>& fields);

  // The physical line (from 1) on which the record last read began.
  std::size_t record_line() const { return record_line_; }

 private:
  CsvReader(int fd, char separator, bool skip_header);
  // The next byte, or -1 at the end of the file or after a read error (then
  // read_error_ holds the errno).
  int get();
  int peek();
  bool fill();
  Result<bool> read_raw(std::vector<std::string>& fields);

  int fd_ = -1;
  char separator_;
  bool skip_header_;
  bool started_ = false;
  bool at_end_ = false;
  int read_error_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
};

}  // namespace quillet
