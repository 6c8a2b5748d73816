#pragma once
// Typed JSON reading and writing for every supported type: records and enums
// declared with the record layer (record_decl.h / record.h), std::string, bool,
// the integer types, double, float, std::filesystem::path, std::vector<T>,
// std::optional<T>, OrderedMap<T> and std::map<std::string, T>, and json::Value.
//
//   auto slot = json::from_value<FieldSlot>(args);       // Result<FieldSlot>
//   auto list = json::from_text<std::vector<StopList>>(column_text);
//   std::string out = json::to_json(slot);              // compact
//   std::string doc = json::to_json_pretty(settings);
//   Result<std::string> checked = json::try_to_json(record_with_paths);
//
// from_value reads the object form (a value tree) and its messages carry no
// position; from_text reads straight from the text and ends each message with
// " at line L column C". The messages are the bare reader texts, such as
// "missing field `assetIds`"; callers add their own framing.
//
// Writing fails only for a std::filesystem::path that is not UTF-8 ("path
// contains invalid UTF-8 characters"). try_to_json / try_to_value report that;
// to_json / to_value write such a path lossily (U+FFFD), so use them only where
// no on-disk path can reach the value or where lossy text is acceptable (logs).
//
// Unsigned 64-bit values that the JSON form calls "usize" (counts and sizes) are
// stored as uint64_t and declared through the tag type Usize: a record field
// field<&T::count, Usize>("count"), or from_value<Usize>(v) -> Result<uint64_t>.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/json/messages.h"
#include "lib/json/parse.h"
#include "lib/json/record_decl.h"
#include "lib/json/text_reader.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/result.h"

namespace quillet::json {

// Tag: an unsigned 64-bit count, described as "usize" in messages.
struct Usize {};

// Codec<T>: how values of T are read and written. `storage` is the C++ type that
// holds the value (T itself, except for tags such as Usize). Each codec has
//   static Status read(const Value&, storage&);      object form
//   static bool read(TextReader&, storage&);         text form (see TextReader)
//   static void write(Writer&, const storage&);
//   static Status to_value(const storage&, Value&);
template <class T, class = void>
struct Codec;

template <class T>
using storage_t = typename Codec<T>::storage;

template <class T>
concept JsonRecord = requires(const T* p) {
  { quillet_json_schema(p) } -> std::same_as<const RecordSchema&>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(const T* p) {
  { quillet_json_enum(p) } -> std::same_as<const EnumSchema&>;
};

namespace detail {

enum class IntKind : uint8_t { U8, U16, U32, U64, Usize, I8, I16, I32, I64 };

template <class I>
constexpr IntKind int_kind() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return IntKind::I8;
    else if constexpr (sizeof(I) == 2) return IntKind::I16;
    else if constexpr (sizeof(I) == 4) return IntKind::I32;
    else return IntKind::I64;
  } else {
    if constexpr (sizeof(I) == 1) return IntKind::U8;
    else if constexpr (sizeof(I) == 2) return IntKind::U16;
    else if constexpr (sizeof(I) == 4) return IntKind::U32;
    else return IntKind::U64;
  }
}

Error type_error(const Value& v, std::string_view expected);

Status read_int(const Value& v, IntKind k, uint64_t& out);
bool read_int(TextReader& r, IntKind k, uint64_t& out);
Status read_float(const Value& v, std::string_view name, double& out);
bool read_float(TextReader& r, std::string_view name, double& out);
Status read_string(const Value& v, std::string& out);
inline bool read_string(TextReader& r, std::string& out) {
  if (r.event() != TextReader::Event::String) return r.fail_invalid_type("a string");
  const std::string_view text = r.str();
  // A string made to its size, rather than one grown from the old room.
  if (text.size() > out.capacity())
    out = std::string(text);
  else
    out.assign(text);
  return true;
}
Status read_bool(const Value& v, bool& out);
inline bool read_bool(TextReader& r, bool& out) {
  if (r.event() != TextReader::Event::Bool) return r.fail_invalid_type("a boolean");
  out = r.boolean();
  return true;
}
Status read_path(const Value& v, std::filesystem::path& out);
bool read_path(TextReader& r, std::filesystem::path& out);
void write_path(Writer& w, const std::filesystem::path& p);
Status path_to_value(const std::filesystem::path& p, Value& out);

Status read_record(const RecordSchema& s, const Value& v, void* out);
bool read_record(const RecordSchema& s, TextReader& r, void* out);
void write_record(const RecordSchema& s, Writer& w, const void* in);
Status record_to_value(const RecordSchema& s, const void* in, Value& out);

Status read_enum(const EnumSchema& s, const Value& v, int64_t& out);
bool read_enum(const EnumSchema& s, TextReader& r, int64_t& out);
void write_enum(const EnumSchema& s, Writer& w, int64_t v);
Status enum_to_value(const EnumSchema& s, int64_t v, Value& out);

// Storage reserved ahead of reading an array of known length is capped at 1 MiB.
template <class S>
size_t cautious_reserve(size_t n) {
  constexpr size_t cap = (size_t{1} << 20) / (sizeof(S) ? sizeof(S) : 1);
  return n < cap ? n : cap;
}

// A long array whose length the reader does not know yet (a large document's,
// still being tokenized): after its first kEstimateAfter elements, which began
// at text offset `start`, the room to reserve for all of them, judged by the
// text left at their average length, at most twice that text's size in storage.
// 0 when no more room is worth reserving.
inline constexpr size_t kEstimateAfter = 64;
size_t estimated_length(const TextReader& r, size_t start, size_t done, size_t elem_size);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T>
inline constexpr bool is_optional_v = detail::is_optional<T>::value;

// ----- scalars

template <class I, detail::IntKind K = detail::int_kind<I>()>
struct IntCodec {
  using storage = I;
  static Status read(const Value& v, I& out) {
    uint64_t bits;
    if (Status s = detail::read_int(v, K, bits); !s) return s;
    out = static_cast<I>(bits);
    return {};
  }
  static bool read(TextReader& r, I& out) {
    // Fast path: a non-negative integer that fits.
    if (r.event() == TextReader::Event::U64 &&
        r.u64() <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(r.u64());
      return true;
    }
    uint64_t bits;
    if (!detail::read_int(r, K, bits)) return false;
    out = static_cast<I>(bits);
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.int_value(v);
    else
      w.uint_value(v);
  }
  static Status to_value(I v, Value& out) {
    out = Value(v);
    return {};
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !std::is_same_v<I, char> && !std::is_same_v<I, wchar_t> &&
                                 !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                                 !std::is_same_v<I, char32_t>>> : IntCodec<I> {};

template <>
struct Codec<Usize> : IntCodec<uint64_t, detail::IntKind::Usize> {};

template <class F>
struct FloatCodec {
  using storage = F;
  static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
  static Status read(const Value& v, F& out) {
    double d;
    if (Status s = detail::read_float(v, name, d); !s) return s;
    out = static_cast<F>(d);
    return {};
  }
  static bool read(TextReader& r, F& out) {
    if (r.event() == TextReader::Event::F64) {
      out = static_cast<F>(r.f64());
      return true;
    }
    double d = 0;
    if (!detail::read_float(r, name, d)) return false;
    out = static_cast<F>(d);
    return true;
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == 4)
      w.float_value(v);
    else
      w.double_value(v);
  }
  static Status to_value(F v, Value& out) {
    // A value tree has no NaN or infinity: those become null, as when written.
    if (v != v || v - v != 0)
      out = Value();
    else
      out = Value(static_cast<double>(v));
    return {};
  }
};
template <>
struct Codec<double> : FloatCodec<double> {};
template <>
struct Codec<float> : FloatCodec<float> {};

template <>
struct Codec<bool> {
  using storage = bool;
  static Status read(const Value& v, bool& out) { return detail::read_bool(v, out); }
  static bool read(TextReader& r, bool& out) { return detail::read_bool(r, out); }
  static void write(Writer& w, bool v) { w.bool_value(v); }
  static Status to_value(bool v, Value& out) {
    out = Value(v);
    return {};
  }
};

template <>
struct Codec<std::string> {
  using storage = std::string;
  static Status read(const Value& v, std::string& out) { return detail::read_string(v, out); }
  static bool read(TextReader& r, std::string& out) { return detail::read_string(r, out); }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
  static Status to_value(const std::string& v, Value& out) {
    out = Value(v);
    return {};
  }
};

template <>
struct Codec<std::filesystem::path> {
  using storage = std::filesystem::path;
  static Status read(const Value& v, storage& out) { return detail::read_path(v, out); }
  static bool read(TextReader& r, storage& out) { return detail::read_path(r, out); }
  static void write(Writer& w, const storage& v) { detail::write_path(w, v); }
  static Status to_value(const storage& v, Value& out) { return detail::path_to_value(v, out); }
};

template <>
struct Codec<Value> {
  using storage = Value;
  static Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static bool read(TextReader& r, Value& out) { return read_value(r, out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Status to_value(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

// ----- containers

template <class T>
struct Codec<std::optional<T>> {
  using inner = storage_t<T>;
  using storage = std::optional<inner>;
  static Status read(const Value& v, storage& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::read(v, *out);
  }
  static bool read(TextReader& r, storage& out) {
    if (r.event() == TextReader::Event::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const storage& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null_value();
  }
  static Status to_value(const storage& v, Value& out) {
    if (!v) {
      out = Value();
      return {};
    }
    return Codec<T>::to_value(*v, out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  using elem = storage_t<T>;
  using storage = std::vector<elem>;
  static Status read(const Value& v, storage& out) {
    const Array* a = v.if_array();
    if (!a) return detail::type_error(v, "a sequence");
    out.clear();
    out.reserve(detail::cautious_reserve<elem>(a->size()));
    for (const Value& e : *a) {
      if constexpr (std::is_same_v<elem, bool>) {
        bool b = false;
        if (Status s = Codec<T>::read(e, b); !s) return s;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (Status s = Codec<T>::read(e, out.back()); !s) return s;
      }
    }
    return {};
  }
  static bool read(TextReader& r, storage& out) {
    if (r.event() != TextReader::Event::StartArray) return r.fail_invalid_type("a sequence");
    out.clear();
    const size_t known = r.count();
    out.reserve(detail::cautious_reserve<elem>(known));
    const size_t start = known ? 0 : r.end_offset();
    bool estimated = false;
    for (;;) {
      if (!r.next()) return false;
      if (r.event() == TextReader::Event::EndArray) {
        // An estimate far too large (the text went on past the array) is given back.
        if (estimated && out.capacity() / 2 > out.size()) out.shrink_to_fit();
        return true;
      }
      if constexpr (std::is_same_v<elem, bool>) {
        bool b = false;
        if (!Codec<T>::read(r, b)) return false;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (!Codec<T>::read(r, out.back())) return false;
      }
      if (!known && out.size() == detail::kEstimateAfter) {
        out.reserve(detail::estimated_length(r, start, out.size(), sizeof(elem)));
        estimated = true;
      }
    }
  }
  static void write(Writer& w, const storage& v) {
    w.begin_array();
    const size_t start = w.size();
    size_t i = 0;
    for (const auto& e : v) {
      Codec<T>::write(w, e);
      // A long sequence: after 64 elements, room for the rest at their average
      // size, instead of growing the text step by step.
      if (++i == 64 && v.size() > 256) w.expect((w.size() - start) / 64 * (v.size() - 64) / 8 * 9);
    }
    w.end_array();
  }
  static Status to_value(const storage& v, Value& out) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) {
      a.emplace_back();
      if (Status s = Codec<T>::to_value(e, a.back()); !s) return s;
    }
    out = Value(std::move(a));
    return {};
  }
};

namespace detail {
// Shared by the two string-keyed map types; Put(map, key, value) inserts with the
// map's own replace rule.
template <class T, class Map, class Put>
struct MapCodec {
  using elem = storage_t<T>;
  static Status read(const Value& v, Map& out, Put put) {
    const Object* o = v.if_object();
    if (!o) return type_error(v, "a map");
    out.clear();
    for (const auto& [k, e] : *o) {
      elem tmp{};
      if (Status s = Codec<T>::read(e, tmp); !s) return s;
      put(out, std::string(k), std::move(tmp));
    }
    return {};
  }
  static bool read(TextReader& r, Map& out, Put put) {
    if (r.event() != TextReader::Event::StartObject) return r.fail_invalid_type("a map");
    out.clear();
    for (;;) {
      if (!r.next()) return false;
      if (r.event() == TextReader::Event::EndObject) return true;
      std::string key(r.str());
      elem tmp{};
      if (!r.next() || !Codec<T>::read(r, tmp)) return false;
      put(out, std::move(key), std::move(tmp));
    }
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Status to_value(const Map& v, Value& out) {
    Object o;
    for (const auto& [k, e] : v) {
      Value ev;
      if (Status s = Codec<T>::to_value(e, ev); !s) return s;
      o.insert(k, std::move(ev));
    }
    out = Value(std::move(o));
    return {};
  }
};
}  // namespace detail

template <class T>
struct Codec<OrderedMap<T>> {
  using storage = OrderedMap<storage_t<T>>;
  struct Put {
    void operator()(storage& m, std::string k, storage_t<T>&& v) const {
      m.insert(std::move(k), std::move(v));
    }
  };
  using M = detail::MapCodec<T, storage, Put>;
  static Status read(const Value& v, storage& out) { return M::read(v, out, Put{}); }
  static bool read(TextReader& r, storage& out) { return M::read(r, out, Put{}); }
  static void write(Writer& w, const storage& v) { M::write(w, v); }
  static Status to_value(const storage& v, Value& out) { return M::to_value(v, out); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  using storage = std::map<std::string, storage_t<T>>;
  struct Put {
    void operator()(storage& m, std::string k, storage_t<T>&& v) const {
      m.insert_or_assign(std::move(k), std::move(v));
    }
  };
  using M = detail::MapCodec<T, storage, Put>;
  static Status read(const Value& v, storage& out) { return M::read(v, out, Put{}); }
  static bool read(TextReader& r, storage& out) { return M::read(r, out, Put{}); }
  static void write(Writer& w, const storage& v) { M::write(w, v); }
  static Status to_value(const storage& v, Value& out) { return M::to_value(v, out); }
};

// ----- records and enums (declared with record_decl.h, defined with record.h)

template <class R>
struct Codec<R, std::enable_if_t<JsonRecord<R>>> {
  using storage = R;
  static const RecordSchema& schema() { return quillet_json_schema(static_cast<const R*>(nullptr)); }
  static Status read(const Value& v, R& out) { return detail::read_record(schema(), v, &out); }
  static bool read(TextReader& r, R& out) { return detail::read_record(schema(), r, &out); }
  static void write(Writer& w, const R& v) { detail::write_record(schema(), w, &v); }
  static Status to_value(const R& v, Value& out) { return detail::record_to_value(schema(), &v, out); }
};

template <class E>
struct Codec<E, std::enable_if_t<JsonEnum<E>>> {
  using storage = E;
  static const EnumSchema& schema() { return quillet_json_enum(static_cast<const E*>(nullptr)); }
  static Status read(const Value& v, E& out) {
    int64_t n;
    if (Status s = detail::read_enum(schema(), v, n); !s) return s;
    out = static_cast<E>(n);
    return {};
  }
  static bool read(TextReader& r, E& out) {
    int64_t n;
    if (!detail::read_enum(schema(), r, n)) return false;
    out = static_cast<E>(n);
    return true;
  }
  static void write(Writer& w, E v) { detail::write_enum(schema(), w, static_cast<int64_t>(v)); }
  static Status to_value(E v, Value& out) {
    return detail::enum_to_value(schema(), static_cast<int64_t>(v), out);
  }
};

// ----- entry points

// Object form: reads T from a value tree.
template <class T>
Result<storage_t<T>> from_value(const Value& v) {
  storage_t<T> out{};
  if (Status s = Codec<T>::read(v, out); !s) return s.take_error();
  return out;
}

// Text form: reads T straight from one JSON document.
template <class T>
Result<storage_t<T>> from_text(std::string_view text) {
  TextReader r(text);
  storage_t<T> out{};
  if (!r.next() || !Codec<T>::read(r, out) || !r.finish()) return Error{r.take_error()};
  return out;
}

// Reading into an existing object; on failure `out` is left half-read.
template <class S>
Status read(const Value& v, S& out) {
  return Codec<S>::read(v, out);
}
// Inside a text read: the reader's current token begins the value.
template <class S>
bool read(TextReader& r, S& out) {
  return Codec<S>::read(r, out);
}
// Inside a text read: moves to the next token, then reads the value there.
template <class S>
bool read_next(TextReader& r, S& out) {
  return r.next() && Codec<S>::read(r, out);
}

// Writes v into an in-progress document (after w.key(...) inside an object, or as
// an array element). A path failure is recorded in the writer.
template <class S>
void write(Writer& w, const S& v) {
  Codec<S>::write(w, v);
}

template <class S>
std::string to_json(const S& v) {
  Writer w;
  Codec<S>::write(w, v);
  return w.take();
}

template <class S>
std::string to_json_pretty(const S& v) {
  Writer w(Writer::Style::Pretty);
  Codec<S>::write(w, v);
  return w.take();
}

template <class S>
Result<std::string> try_to_json(const S& v) {
  Writer w;
  Codec<S>::write(w, v);
  if (!w.ok()) return Error{w.error()};
  return w.take();
}

template <class S>
Result<std::string> try_to_json_pretty(const S& v) {
  Writer w(Writer::Style::Pretty);
  Codec<S>::write(w, v);
  if (!w.ok()) return Error{w.error()};
  return w.take();
}

template <class S>
Value to_value(const S& v) {
  Value out;
  (void)Codec<S>::to_value(v, out);
  return out;
}

template <class S>
Result<Value> try_to_value(const S& v) {
  Value out;
  if (Status s = Codec<S>::to_value(v, out); !s) return s.take_error();
  return out;
}

}  // namespace quillet::json
