#pragma once
// The record layer: a record type declares its fields once, and from that one
// table gets reading from a value tree (object and positional array forms),
// reading straight from JSON text, and compact and pretty writing.
//
// Header (light; see record_decl.h):
//
//   struct StopList {
//     std::string id;
//     std::vector<std::string> words;
//     std::optional<std::string> note;
//     uint64_t limit = 50;
//   };
//   QUILLET_JSON_RECORD(StopList);
//
// Its .cpp, in the same namespace (the only place that includes this header):
//
//   QUILLET_JSON_RECORD_DEFINE(StopList,
//       field<&Self::id>("id"),                       // required
//       field<&Self::words>("words").defaulted(),     // missing -> words{} as declared
//       field<&Self::note>("note").omit_when_none(),  // std::optional: optional
//       field<&Self::limit, Usize>("limit").defaulted());  // "usize", missing -> 50
//
// Presence follows the member type: std::optional members are optional (missing or
// null gives none), others required. .defaulted() makes a missing key take the
// value the struct's default member initializer gives (T{}); null is still refused
// for a non-optional field. On an optional field .defaulted() matters only for the
// array form, where a short array then leaves it empty instead of failing.
// .omit_when_none() leaves an empty optional out of the written object instead of
// writing null. .omit_when_empty() leaves a member out when it holds nothing: an
// empty optional, text, list or map, a null json::Value, a false flag, or a record
// that would write no member itself.
//
// Record options (QUILLET_JSON_RECORD_DEFINE_WITH(Type, options, fields...)):
//   record_options().strict()        unknown keys are refused instead of skipped
//   record_options().defaulted()     every missing field takes the struct's default
//   record_options().no_array_form() the positional array form is refused
//   record_options().written_as_array() written as the positional array of its
//                                    fields (every field, in order) instead of an
//                                    object; read in both forms as usual
//   record_options().named("Name")   the name used in messages (default: the type)
// An embedded record whose keys stand at the level of the enclosing record:
//   inline_record<&Self::common>()   (such records accept no array form)
//
// Enums, declared with QUILLET_JSON_ENUM(Type) in the header:
//   QUILLET_JSON_ENUM_DEFINE(BatchTextMode,
//       {keep, "keep"}, {replace, "replace"}, {append, "append"},
//       {prepend, "prepend"}, {findReplace, "findReplace"});
// Variants are listed in declaration order; the enumerators are in scope.
//
// Compile time: the operation tables of common field types (text, flags, numbers,
// paths, json::Value, and optionals, lists and maps of those; see
// QUILLET_JSON_COMMON_TYPES) are built once in the library, so a record's .cpp
// only instantiates what is particular to it (lists of records, enums, ...).
//
// Messages and positions follow the program's reader texts ("missing field `id`",
// "invalid length 2, expected struct StopList with 3 elements", ...), built in
// messages.cpp.

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/codec.h"

namespace quillet::json {

// Type-erased operations on one stored type; one table per type, shared by all
// fields of that type.
struct TypeOps {
  Status (*read_value)(const Value&, void*);
  bool (*read_text)(TextReader&, void*);
  void (*write)(Writer&, const void*);
  Status (*to_value)(const void*, Value&);
  void (*assign)(void*, const void*);
  bool (*is_none)(const void*);
  bool (*is_empty)(const void*);
  void (*set_none)(void*);
  const RecordSchema* (*record)();
};

namespace detail {
// Whether writing the record would give no member at all (every field left out).
bool record_writes_nothing(const RecordSchema& s, const void* record);

template <class T>
struct OpsOf {
  using S = storage_t<T>;
  static Status read_value(const Value& v, void* p) { return Codec<T>::read(v, *static_cast<S*>(p)); }
  static bool read_text(TextReader& r, void* p) { return Codec<T>::read(r, *static_cast<S*>(p)); }
  static void write(Writer& w, const void* p) { Codec<T>::write(w, *static_cast<const S*>(p)); }
  static Status to_value(const void* p, Value& out) {
    return Codec<T>::to_value(*static_cast<const S*>(p), out);
  }
  static void assign(void* d, const void* s) { *static_cast<S*>(d) = *static_cast<const S*>(s); }
  static bool is_none(const void* p) {
    if constexpr (is_optional_v<S>)
      return !static_cast<const S*>(p)->has_value();
    else
      return false;
  }
  static bool is_empty(const void* p) {
    const S& v = *static_cast<const S*>(p);
    if constexpr (is_optional_v<S>)
      return !v.has_value();
    else if constexpr (std::is_same_v<S, bool>)
      return !v;
    else if constexpr (std::is_same_v<S, Value>)
      return v.is_null();
    else if constexpr (JsonRecord<S>)
      return record_writes_nothing(Codec<S>::schema(), p);
    else if constexpr (requires { v.empty(); })
      return v.empty();
    else
      return false;
  }
  static void set_none(void* p) {
    if constexpr (is_optional_v<S>) static_cast<S*>(p)->reset();
  }
  static const RecordSchema* record() {
    if constexpr (JsonRecord<S>)
      return &Codec<S>::schema();
    else
      return nullptr;
  }
};

template <class C, class M>
C record_type_of(M C::*);
template <class C, class M>
M member_type_of(M C::*);

template <class C, auto M>
void* member_address(void* record) {
  return &(static_cast<C*>(record)->*M);
}
}  // namespace detail

template <class T>
inline constexpr TypeOps type_ops{
    &detail::OpsOf<T>::read_value, &detail::OpsOf<T>::read_text, &detail::OpsOf<T>::write,
    &detail::OpsOf<T>::to_value,   &detail::OpsOf<T>::assign,    &detail::OpsOf<T>::is_none,
    &detail::OpsOf<T>::is_empty,   &detail::OpsOf<T>::set_none,  &detail::OpsOf<T>::record,
};

namespace detail {
// Operation tables for the field types most records use, built once in the
// library (record_ops.cpp) so that record files do not instantiate them again.
template <class T>
struct CommonOps {
  static constexpr bool available = false;
};

using StringMap = std::map<std::string, std::string>;

#define QUILLET_JSON_COMMON_TYPES(X)                                                          \
  X(std::string) X(bool) X(uint8_t) X(uint16_t) X(uint32_t) X(uint64_t) X(int8_t)          \
  X(int16_t) X(int32_t) X(int64_t) X(double) X(float) X(std::filesystem::path) X(Value)     \
  X(Usize)                                                                                 \
  X(std::optional<std::string>) X(std::optional<bool>) X(std::optional<uint8_t>)           \
  X(std::optional<uint16_t>) X(std::optional<uint32_t>) X(std::optional<uint64_t>)         \
  X(std::optional<int8_t>) X(std::optional<int16_t>) X(std::optional<int32_t>)             \
  X(std::optional<int64_t>) X(std::optional<double>) X(std::optional<float>)               \
  X(std::optional<std::filesystem::path>) X(std::optional<Value>) X(std::optional<Usize>)  \
  X(std::vector<std::string>) X(std::vector<bool>) X(std::vector<uint32_t>)                \
  X(std::vector<uint64_t>) X(std::vector<int32_t>) X(std::vector<int64_t>)                 \
  X(std::vector<double>) X(std::vector<Value>) X(std::vector<std::filesystem::path>)       \
  X(std::vector<Usize>) X(std::optional<std::vector<std::string>>)                         \
  X(OrderedMap<std::string>) X(OrderedMap<Value>) X(OrderedMap<uint64_t>)                  \
  X(OrderedMap<int64_t>) X(OrderedMap<double>) X(OrderedMap<bool>) X(StringMap)

#define QUILLET_JSON_DECLARE_COMMON(T)      \
  template <>                               \
  struct CommonOps<T> {                     \
    static constexpr bool available = true; \
    static const TypeOps ops;               \
  };
QUILLET_JSON_COMMON_TYPES(QUILLET_JSON_DECLARE_COMMON)
#undef QUILLET_JSON_DECLARE_COMMON
}  // namespace detail

// The operation table for T: the library's own for common types.
template <class T>
constexpr const TypeOps* ops_of() {
  if constexpr (detail::CommonOps<T>::available)
    return &detail::CommonOps<T>::ops;
  else
    return &type_ops<T>;
}

// One declared field.
struct FieldRule {
  std::string_view key;
  const TypeOps* ops = nullptr;
  void* (*member)(void*) = nullptr;
  bool is_optional = false;
  bool has_default = false;
  bool omit_none = false;
  bool omit_empty = false;
  bool is_inline = false;

  constexpr FieldRule defaulted() const {
    FieldRule f = *this;
    f.has_default = true;
    return f;
  }
  constexpr FieldRule omit_when_none() const {
    FieldRule f = *this;
    f.omit_none = true;
    return f;
  }
  constexpr FieldRule omit_when_empty() const {
    FieldRule f = *this;
    f.omit_empty = true;
    return f;
  }
};

// field<&Record::member>("key"), or field<&Record::member, As>("key") to read and
// write the member in the form of As (a tag such as Usize, or std::optional<Usize>).
template <auto M, class As = void>
constexpr FieldRule field(std::string_view key) {
  using C = decltype(detail::record_type_of(M));
  using S = decltype(detail::member_type_of(M));
  using T = std::conditional_t<std::is_void_v<As>, S, As>;
  static_assert(std::is_same_v<storage_t<T>, S>, "the JSON form does not match the member type");
  FieldRule f;
  f.key = key;
  f.ops = ops_of<T>();
  f.member = &detail::member_address<C, M>;
  f.is_optional = is_optional_v<S>;
  return f;
}

template <auto M>
constexpr FieldRule inline_record() {
  using C = decltype(detail::record_type_of(M));
  using S = decltype(detail::member_type_of(M));
  static_assert(JsonRecord<S>, "only a declared record can be inline");
  FieldRule f;
  f.ops = &type_ops<S>;
  f.member = &detail::member_address<C, M>;
  f.is_inline = true;
  return f;
}

struct RecordOptions {
  std::string_view name;
  bool is_strict = false;
  bool all_defaulted = false;
  bool array_form = true;
  bool write_array = false;

  constexpr RecordOptions named(std::string_view n) const {
    RecordOptions o = *this;
    o.name = n;
    return o;
  }
  constexpr RecordOptions strict() const {
    RecordOptions o = *this;
    o.is_strict = true;
    return o;
  }
  constexpr RecordOptions defaulted() const {
    RecordOptions o = *this;
    o.all_defaulted = true;
    return o;
  }
  constexpr RecordOptions no_array_form() const {
    RecordOptions o = *this;
    o.array_form = false;
    return o;
  }
  constexpr RecordOptions written_as_array() const {
    RecordOptions o = *this;
    o.write_array = true;
    return o;
  }
};
constexpr RecordOptions record_options() { return {}; }

// The runtime form of a record's declaration.
struct RecordSchema {
  struct Field {
    std::string_view key;
    const TypeOps* ops;
    size_t offset;
    bool is_optional, has_default, omit_none, omit_empty, is_inline;
    std::string quoted;  // the key as written: "\"key\""
  };

  RecordSchema(std::string_view type_name, const RecordOptions& options, const FieldRule* rules,
               size_t count, const void* defaults);

  // Index of the field (not inline) with this key, or -1. `hint` is tried first.
  int find(std::string_view key, size_t hint) const;

  std::string name;               // FieldSlot
  std::string description;        // struct FieldSlot
  std::string array_description;  // struct FieldSlot with 2 elements
  std::vector<Field> fields;
  std::vector<std::string_view> keys;  // of the fields that are not inline, in order
  const void* defaults;
  bool strict, all_defaulted, array_form, write_array, has_inline = false;

 private:
  std::unordered_map<std::string_view, int> by_key_;  // for records with many fields
};

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

struct EnumSchema {
  template <class E>
  EnumSchema(const EnumName<E>* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      values.push_back(static_cast<int64_t>(names[i].value));
      this->names.push_back(names[i].name);
    }
  }
  int find(std::string_view name) const;
  const std::string_view* name_of(int64_t value) const;

  std::vector<int64_t> values;
  std::vector<std::string_view> names;
};

}  // namespace quillet::json

#define QUILLET_JSON_RECORD_DEFINE(Type, ...) \
  QUILLET_JSON_RECORD_DEFINE_WITH(Type, ::quillet::json::record_options(), __VA_ARGS__)

#define QUILLET_JSON_RECORD_DEFINE_WITH(Type, options, ...)                                  \
  const ::quillet::json::RecordSchema& quillet_json_schema(const Type*) {                   \
    using namespace ::quillet::json;                                                         \
    using Self [[maybe_unused]] = Type;                                                      \
    static const FieldRule quillet_fields_[] = {__VA_ARGS__ __VA_OPT__(, ) FieldRule{}};     \
    static const Type quillet_defaults_{};                                                   \
    static const RecordSchema quillet_schema_(#Type, options, quillet_fields_,               \
                                              std::size(quillet_fields_) - 1,                \
                                              &quillet_defaults_);                           \
    return quillet_schema_;                                                                  \
  }

#define QUILLET_JSON_ENUM_DEFINE(Type, ...)                                                  \
  const ::quillet::json::EnumSchema& quillet_json_enum(const Type*) {                       \
    using enum Type;                                                                         \
    static const ::quillet::json::EnumName<Type> quillet_names_[] = {                        \
        __VA_ARGS__ __VA_OPT__(, ){Type{}, {}}};                                             \
    static const ::quillet::json::EnumSchema quillet_schema_(quillet_names_,                 \
                                                             std::size(quillet_names_) - 1); \
    return quillet_schema_;                                                                  \
  }
