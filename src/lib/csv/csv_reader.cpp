/*
 * Turns a file's bytes into CSV records through one reused block buffer. next drops the header if
 * asked, has read_raw assemble a record byte by byte through get and peek, and only then checks
 * the fields as UTF-8, so a bad record is already consumed when its error is reported. A read
 * error looks like the end of input to the byte functions and is kept in read_error_ until
 * read_raw reports it.
 */
#include "lib/csv/csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/text.h"

namespace quillet {

Result<CsvReader> CsvReader::open(const std::filesystem::path& path, char separator, bool has_header) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error_to_string(errno));
  return CsvReader(fd, separator, has_header);
}

CsvReader::CsvReader(int fd, char separator, bool skip_header)
    : fd_(fd), separator_(separator), skip_header_(skip_header), buf_(kBufferSize, '\0') {}

// The source's descriptor becomes -1, so that only one of the two destructors closes the file.
CsvReader::CsvReader(CsvReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      separator_(other.separator_),
      skip_header_(other.skip_header_),
      started_(other.started_),
      at_end_(other.at_end_),
      read_error_(other.read_error_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_),
      len_(other.len_),
      line_(other.line_),
      record_line_(other.record_line_) {}

CsvReader& CsvReader::operator=(CsvReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    separator_ = other.separator_;
    skip_header_ = other.skip_header_;
    started_ = other.started_;
    at_end_ = other.at_end_;
    read_error_ = other.read_error_;
    buf_ = std::move(other.buf_);
    pos_ = other.pos_;
    len_ = other.len_;
    line_ = other.line_;
    record_line_ = other.record_line_;
  }
  return *this;
}

CsvReader::~CsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool CsvReader::fill() {
  // The end is final: neither end of file nor a failed read is tried again.
  if (at_end_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) read_error_ = errno;
      at_end_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }
}

int CsvReader::peek() {
  // A refill overwrites buf_, so a caller must have copied the current byte before it peeks at the
  // next. In return, pairs such as CR LF or a doubled quote are recognised even when a block
  // boundary splits them.
  if (pos_ == len_ && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

int CsvReader::get() {
  int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

// One record's fields as bytes; false when the file holds no further record.
Result<bool> CsvReader::read_raw(std::vector<std::string>& fields) {
  fields.clear();
  // Checked once, before anything is consumed; the first peek also fills the buffer that the
  // length test looks at.
  if (!started_) {
    started_ = true;
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    // The mark is whole in the first block unless the file is shorter than it.
    if (peek() == kBom[0] && len_ - pos_ >= 3 &&
        static_cast<unsigned char>(buf_[pos_ + 1]) == kBom[1] &&
        static_cast<unsigned char>(buf_[pos_ + 2]) == kBom[2])
      pos_ += 3;
  }
  // Blank lines carry no record.
  for (;;) {
    int c = peek();
    if (c == '\n') {
      ++pos_;
      ++line_;
    } else if (c == '\r') {
      ++pos_;
      if (peek() == '\n') ++pos_;
      ++line_;
    } else {
      break;
    }
  }
  if (peek() < 0) {
    // Taking the errno out reports it once; at_end_ stays set, so the next call returns false.
    if (read_error_ != 0) return fail(io_error_to_string(std::exchange(read_error_, 0)));
    return false;
  }
  // Set after the blank lines are skipped and before any quoted line break is counted, so it names
  // the line where the record starts.
  record_line_ = line_;
  fields.emplace_back();
  bool quoted = false;       // inside a quoted section of the current field
  bool field_start = true;   // nothing of the current field read yet
  for (;;) {
    int c = get();
    if (c < 0) break;
    char ch = static_cast<char>(c);
    if (quoted) {
      if (ch == '"') {
        // The bytes "a""b" give a"b: the first quote of the inner pair sees another behind it and
        // stands for itself, while the last one sees none and ends the section.
        if (peek() == '"') {
          ++pos_;
          fields.back().push_back('"');
        } else {
          quoted = false;
        }
      } else {
        // CR LF inside quotes counts as one line: the CR is passed over here and the LF counts.
        // Both bytes stay in the field.
        if (ch == '\n' || (ch == '\r' && peek() != '\n')) ++line_;
        fields.back().push_back(ch);
      }
      continue;
    }
    if (ch == separator_) {
      fields.emplace_back();
      field_start = true;
      continue;
    }
    if (ch == '\n') {
      ++line_;
      break;
    }
    if (ch == '\r') {
      if (peek() == '\n') ++pos_;
      ++line_;
      break;
    }
    // A quote opens a section only as the first byte of a field; in ab"c it is ordinary text.
    if (ch == '"' && field_start) {
      quoted = true;
      field_start = false;
      continue;
    }
    field_start = false;
    fields.back().push_back(ch);
  }
  // The loop also ends on a failed read, so this check keeps a truncated record from passing as a
  // whole one.
  if (read_error_ != 0) return fail(io_error_to_string(std::exchange(read_error_, 0)));
  return true;
}

Result<bool> CsvReader::next(std::vector<std::string>& fields) {
  if (skip_header_) {
    // Cleared before the read, so a failure on the header does not make a later call skip a second
    // record.
    skip_header_ = false;
    if (!QTRY(read_raw(fields))) return false;
  }
  if (!QTRY(read_raw(fields))) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto bad = first_invalid_utf8(fields[i])) {
      return fail(fmt::format("invalid UTF-8 in record on line {}, field {}, byte {}", record_line_,
                              i + 1, *bad));
    }
  }
  return true;
}

}  // namespace quillet
