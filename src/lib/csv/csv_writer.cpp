/*
 * Builds CSV text in a buffer and passes it to a sink once the buffer reaches its size or flush is
 * called. write_field and end_record keep the state of the open record, and the write_record
 * overloads are loops over them. A sink error is stored in error_, and each later write or flush
 * returns it before touching the buffer.
 */
#include "lib/csv/csv_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/errors.h"

namespace quillet {

CsvWriter::CsvWriter(char separator, Sink sink, std::size_t buffer_size)
    : separator_(separator), sink_(std::move(sink)), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_);
  // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
  for (char c : {separator, '"', '\r', '\n'}) quoted_[static_cast<unsigned char>(c)] = true;
}

CsvWriter CsvWriter::to_fd(char separator, int fd, std::size_t buffer_size) {
  auto sink = [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(io_error_to_string(errno));
      }
      // write may accept only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
  };
  return CsvWriter(separator, std::move(sink), buffer_size);
}

Status CsvWriter::failed() const {
  if (error_) return fail(*error_);
  return ok_status();
}

Status CsvWriter::drain_if_full() {
  // Fields are appended whole before this test, so the buffer can grow past buffer_size_ and the
  // sink may get more than that at once.
  if (buffer_.size() < buffer_size_) return ok_status();
  return flush();
}

Status CsvWriter::write_field(std::string_view field) {
  QTRY(failed());
  if (fields_in_record_ > 0) buffer_.push_back(separator_);
  ++fields_in_record_;
  last_field_empty_ = field.empty();
  std::size_t special = 0;
  while (special < field.size() && !quoted_[static_cast<unsigned char>(field[special])]) ++special;
  if (special == field.size()) {
    buffer_.append(field);
  } else {
    // Everything up to each double quote at once, the quote doubled.
    buffer_.push_back('"');
    // For a"b the first pass appends a" and one more quote, then b follows the loop, which gives
    // "a""b" with the outer quotes.
    for (std::size_t quote; (quote = field.find('"')) != std::string_view::npos; field.remove_prefix(quote + 1)) {
      buffer_.append(field.data(), quote + 1);
      buffer_.push_back('"');
    }
    buffer_.append(field);
    buffer_.push_back('"');
  }
  return drain_if_full();
}

Status CsvWriter::end_record() {
  QTRY(failed());
  // write_field wrote nothing for a lone empty field, so the quotes are added here, once it is
  // known that no other field follows. Two empty fields need none: their separator already keeps
  // the line from being blank.
  if (fields_in_record_ == 1 && last_field_empty_) buffer_.append("\"\"");
  buffer_.push_back('\n');
  fields_in_record_ = 0;
  last_field_empty_ = false;
  return drain_if_full();
}

Status CsvWriter::write_record(std::span<const std::string> fields) {
  for (const auto& f : fields) QTRY(write_field(f));
  return end_record();
}

Status CsvWriter::write_record(std::span<const std::string_view> fields) {
  for (auto f : fields) QTRY(write_field(f));
  return end_record();
}

Status CsvWriter::write_record(std::initializer_list<std::string_view> fields) {
  return write_record(std::span<const std::string_view>(fields.begin(), fields.size()));
}

Status CsvWriter::flush() {
  QTRY(failed());
  if (buffer_.empty()) return ok_status();
  Status st = sink_(buffer_);
  // Cleared even when the sink failed: part of the bytes may already be out, and sending them
  // again would duplicate them.
  buffer_.clear();
  if (!st.ok()) {
    error_ = st.error();
    return st;
  }
  return ok_status();
}

}  // namespace quillet
