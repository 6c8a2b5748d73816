/*
 * Turns JSON numbers, strings, booleans and paths into C++ values and writes paths back, as the
 * non-template half of the codecs. The readers come in two forms: those taking a Value return a
 * Status, while those taking a TextReader return false and leave the error in the reader. Both
 * forms share check_int and number_of, so a number is accepted or refused by the same rules
 * whichever way it arrives. Integers of every width travel as 64 raw bits, which the calling codec
 * narrows.
 */
#include "lib/json/codec.h"

#include <algorithm>
#include <limits>

#include "lib/text.h"

namespace quillet::json::detail {

namespace {

using E = TextReader::Event;

struct IntSpec {
  std::string_view name;
  bool is_signed;
  uint64_t max;  // largest value
  int64_t min;   // smallest value (signed kinds)
};

IntSpec spec(IntKind k) {
  switch (k) {
    case IntKind::U8: return {"u8", false, 0xff, 0};
    case IntKind::U16: return {"u16", false, 0xffff, 0};
    case IntKind::U32: return {"u32", false, 0xffffffffu, 0};
    case IntKind::U64: return {"u64", false, std::numeric_limits<uint64_t>::max(), 0};
    case IntKind::Usize: return {"usize", false, std::numeric_limits<uint64_t>::max(), 0};
    case IntKind::I8: return {"i8", true, 0x7f, -0x80};
    case IntKind::I16: return {"i16", true, 0x7fff, -0x8000};
    case IntKind::I32: return {"i32", true, 0x7fffffff, std::numeric_limits<int32_t>::min()};
    case IntKind::I64:
      break;
  }
  // I64 breaks out of the switch to here, so the function also returns a value after the switch.
  return {"i64", true, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
          std::numeric_limits<int64_t>::min()};
}

// Empty string when f is a number that fits k (value in out); the message otherwise.
std::string check_int(const Found& f, IntKind k, uint64_t& out) {
  IntSpec s = spec(k);
  switch (f.kind) {
    case Found::Kind::Unsigned:
      if (f.u <= s.max) {
        out = f.u;
        return {};
      }
      return msg::invalid_value(f, s.name);
    // Only the lower bound is tested, which relies on non-negative numbers arriving as Unsigned.
    // The cast keeps the two's complement bits: -128 for i8 becomes 0xffffffffffffff80, and
    // IntCodec's cast back to the narrow type yields -128 again.
    case Found::Kind::Signed:
      if (s.is_signed && f.i >= s.min) {
        out = static_cast<uint64_t>(f.i);
        return {};
      }
      return msg::invalid_value(f, s.name);
    default:
      return msg::invalid_type(f, s.name);
  }
}

// Integers count as floats too; beyond 2^53 the conversion may round.
bool number_of(const Found& f, double& out) {
  switch (f.kind) {
    case Found::Kind::Unsigned: out = static_cast<double>(f.u); return true;
    case Found::Kind::Signed: out = static_cast<double>(f.i); return true;
    case Found::Kind::Float: out = f.d; return true;
    default: return false;
  }
}

}  // namespace

Error type_error(const Value& v, std::string_view expected) {
  return Error{msg::invalid_type(found_of(v), expected)};
}

Status read_int(const Value& v, IntKind k, uint64_t& out) {
  // A shortcut past building a Found. The narrow signed kinds take the longer way through
  // check_int, with the same outcome.
  if (v.is_u64() && k != IntKind::I8 && k != IntKind::I16 && k != IntKind::I32 &&
      v.as_u64() <= spec(k).max) {
    out = v.as_u64();
    return {};
  }
  std::string error = check_int(found_of(v), k, out);
  if (!error.empty()) return Error{std::move(error)};
  return {};
}

bool read_int(TextReader& r, IntKind k, uint64_t& out) {
  if (r.event() == E::U64 && r.u64() <= spec(k).max) {
    out = r.u64();
    return true;
  }
  std::string error = check_int(r.found(), k, out);
  if (!error.empty()) return r.fail_found(error);
  return true;
}

// Example: 64 elements over 640 bytes average 10. With 10,000 bytes left, that suggests 1,000 more
// plus an eighth, 1,125; at 32 bytes per element the storage cap lowers this to 625, so 689 is
// returned.
size_t estimated_length(const TextReader& r, size_t start, size_t done, size_t elem_size) {
  const size_t at = r.end_offset();
  const size_t left = r.text().size() - at;
  if (at <= start || done == 0) return 0;
  const size_t average = (at - start + done - 1) / done;  // at least one byte
  // Every further element takes at least two bytes with its comma.
  size_t more = std::min(left / average + left / average / 8, left / 2);
  more = std::min(more, 2 * left / (elem_size ? elem_size : 1));
  return done + more;
}

Status read_float(const Value& v, std::string_view name, double& out) {
  if (!number_of(found_of(v), out)) return type_error(v, name);
  return {};
}

bool read_float(TextReader& r, std::string_view name, double& out) {
  if (!number_of(r.found(), out)) return r.fail_invalid_type(name);
  return true;
}

Status read_string(const Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (!s) return type_error(v, "a string");
  out = *s;
  return {};
}

Status read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return type_error(v, "a boolean");
  out = v.as_bool();
  return {};
}

Status read_path(const Value& v, std::filesystem::path& out) {
  const std::string* s = v.if_string();
  if (!s) return type_error(v, "path string");
  out = *s;
  return {};
}

bool read_path(TextReader& r, std::filesystem::path& out) {
  if (r.event() != E::String) return r.fail_invalid_type("path string");
  out = std::string(r.str());
  return true;
}

void write_path(Writer& w, const std::filesystem::path& p) {
  const std::string& native = p.native();
  if (is_valid_utf8(native)) {
    w.string_value(native);
    return;
  }
  // The failure is recorded, yet a string is still written, so the document stays well formed for
  // to_json, which never checks the writer's state.
  w.fail(msg::kPathNotUtf8);
  w.string_value(utf8_lossy(native));
}

Status path_to_value(const std::filesystem::path& p, Value& out) {
  const std::string& native = p.native();
  if (is_valid_utf8(native)) {
    out = Value(native);
    return {};
  }
  // Set before the error is returned, because to_value discards the status and keeps this text.
  out = Value(utf8_lossy(native));
  return Error{std::string(msg::kPathNotUtf8)};
}

}  // namespace quillet::json::detail
