/*
 * Reads and writes records and enums through run-time schemas, so one set of routines serves each
 * declared type. The RecordSchema constructor turns the declared rules into byte offsets,
 * operation tables and key lookups, and the functions in detail then reach a member through its
 * offset and its TypeOps. Objects are read entry by entry: a Seen set notes which fields were
 * given, keys no field claims are set aside for inline records, and complete_object must run last
 * to settle what is missing. Reading from a value tree and reading from text take parallel paths
 * that share this last step. Writing walks the same field table in declaration order.
 */
#include "lib/json/record.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillet::json {

namespace {

using E = TextReader::Event;
using Field = RecordSchema::Field;

// With 16 fields or fewer, find scans the field list; from 17 on, the constructor also builds the
// by_key_ hash index.
constexpr size_t kManyFields = 16;

void* field_ptr(void* record, const Field& f) { return static_cast<char*>(record) + f.offset; }
const void* field_ptr(const void* record, const Field& f) {
  return static_cast<const char*>(record) + f.offset;
}

// Which fields have been given, and how many: a bit per field for ordinary
// records, without an allocation.
class Seen {
 public:
  // Up to 64 fields live in bits_, so indexes 0 to 63 keep the shift in test in range; a 65th
  // field switches the whole set to the array.
  explicit Seen(size_t n) {
    if (n > kSmall) big_ = std::make_unique<bool[]>(n);  // value-initialized: all false
  }
  bool test(size_t i) const { return big_ ? big_[i] : ((bits_ >> i) & 1) != 0; }
  // Setting a field twice counts it once, so count() is the number of distinct fields and can be
  // compared with fields.size().
  void set(size_t i) {
    if (test(i)) return;
    ++count_;
    if (big_)
      big_[i] = true;
    else
      bits_ |= uint64_t{1} << i;
  }
  size_t count() const { return count_; }

 private:
  static constexpr size_t kSmall = 64;
  uint64_t bits_ = 0;
  size_t count_ = 0;
  std::unique_ptr<bool[]> big_;
};

// Whether the first and the last word of two texts of n bytes, sizeof(Word) <= n
// <= 2 * sizeof(Word), are the same: between them they cover every byte.
template <class Word>
bool same_end_words(const char* a, const char* b, size_t n) {
  // With n = 11 and 8-byte words, the pairs cover bytes 0-7 and 3-10; the overlap does no harm.
  // memcpy is used because neither text need be aligned for Word.
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether a key is the field's; keys are mostly short, compared a word or two
// at a time.
bool same_key(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // The ranges keep to the precondition of same_end_words: 8 to 16 for 8-byte words, 4 to 7 for
  // 4-byte ones. Shorter and longer keys take the ordinary comparison.
  if (n >= 8 && n <= 16) return same_end_words<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return same_end_words<uint32_t>(a.data(), b.data(), n);
  return a == b;
}

// An entry of an object that the record's own fields did not take, kept for its
// inline records.
struct Leftover {
  // Both key and value are borrowed from the object being read, or from `kept` in
  // read_object_text, which must outlive the entry and stay unmoved.
  std::string_view key;
  const Value* value;
  bool taken;
};

bool uses_default(const RecordSchema& s, const Field& f) { return f.has_default || s.all_defaulted; }

// Copy-assigns from the same offset in the schema's default instance, so the target must already
// be a constructed record of the same type.
void apply_default(const RecordSchema& s, const Field& f, void* record) {
  f.ops->assign(field_ptr(record, f), field_ptr(s.defaults, f));
}

bool complete_object(const RecordSchema& s, void* record, Seen& seen,
                     std::vector<Leftover>& leftovers, std::string& error);

// An inline record takes its keys from the entries left over by the records
// around it.
bool read_inline(const RecordSchema& s, void* record, std::vector<Leftover>& leftovers,
                 std::string& error) {
  Seen seen(s.fields.size());
  for (Leftover& e : leftovers) {
    if (e.taken) continue;
    int i = s.find(e.key, 0);
    if (i < 0) continue;
    // Marking the entry keeps later inline records from claiming it too: when two of them know a
    // key, the one declared first gets it. A repeated key arrives as a second entry, not yet
    // taken, and is refused through `seen`.
    e.taken = true;
    if (seen.test(i)) {
      error = msg::duplicate_field(e.key);
      return false;
    }
    seen.set(i);
    const Field& f = s.fields[i];
    Status st = f.ops->read_value(*e.value, field_ptr(record, f));
    if (!st) {
      error = std::move(st).error();
      return false;
    }
  }
  // Inline records nested in this one draw on the same leftovers, and its own missing fields are
  // settled here, even when no entry matched.
  return complete_object(s, record, seen, leftovers, error);
}

// After the last entry: inline records, then defaults, nones and the first
// missing required field, in declaration order.
bool complete_object(const RecordSchema& s, void* record, Seen& seen,
                     std::vector<Leftover>& leftovers, std::string& error) {
  // find never returns an inline field, so `seen` cannot count one; a schema with inline records
  // has to go through the loop.
  if (!s.has_inline && seen.count() == s.fields.size()) return true;  // all given
  for (size_t i = 0; i < s.fields.size(); ++i) {
    const Field& f = s.fields[i];
    if (f.is_inline) {
      if (!read_inline(*f.ops->record(), field_ptr(record, f), leftovers, error)) return false;
      continue;
    }
    if (seen.test(i)) continue;
    // The default is tried before none: an optional member declared with an initial value of 5 and
    // defaulted() becomes 5 when its key is missing, not empty.
    if (uses_default(s, f)) {
      apply_default(s, f, record);
    } else if (f.is_optional) {
      f.ops->set_none(field_ptr(record, f));
    } else {
      error = msg::missing_field(f.key);
      return false;
    }
  }
  // Unknown keys can be judged only now, after each inline record has had its pick. Without inline
  // records, the readers refuse such a key as they meet it.
  if (s.strict && s.has_inline) {
    for (const Leftover& e : leftovers) {
      if (!e.taken) {
        error = msg::unknown_field(e.key, s.keys);
        return false;
      }
    }
  }
  return true;
}

Status read_object_value(const RecordSchema& s, const Object& o, void* record) {
  Seen seen(s.fields.size());
  std::vector<Leftover> leftovers;
  size_t hint = 0;
  for (const auto& [key, v] : o) {
    int i = s.find(key, hint);
    if (i < 0) {
      if (s.has_inline)
        leftovers.push_back({key, &v, false});
      else if (s.strict)
        return Error{msg::unknown_field(key, s.keys)};
      continue;
    }
    seen.set(i);
    // For keys in declared order the next lookup succeeds at once: after field 2, field 3 is tried
    // first. A hint past the last field is allowed, as find checks its range.
    hint = static_cast<size_t>(i) + 1;
    const Field& f = s.fields[i];
    if (Status st = f.ops->read_value(v, field_ptr(record, f)); !st) return st;
  }
  std::string error;
  if (!complete_object(s, record, seen, leftovers, error)) return Error{std::move(error)};
  return {};
}

Status read_array_value(const RecordSchema& s, const Array& a, void* record) {
  const size_t n = s.fields.size();
  for (size_t i = 0; i < n; ++i) {
    const Field& f = s.fields[i];
    if (i < a.size()) {
      // Elements match fields by position. When the array runs short, only a default fills the
      // gap, even for an optional field: two elements for three fields, the third without a
      // default, give invalid length 2.
      if (Status st = f.ops->read_value(a[i], field_ptr(record, f)); !st) return st;
    } else if (uses_default(s, f)) {
      apply_default(s, f, record);
    } else {
      return Error{msg::invalid_length(i, s.array_description)};
    }
  }
  if (a.size() > n) return Error{msg::invalid_length(a.size(), msg::kFewerElements)};
  return {};
}

bool read_object_text(const RecordSchema& s, TextReader& r, void* record) {
  Seen seen(s.fields.size());
  // Entries for inline records are kept as value trees, as the record around
  // them cannot know their kinds.
  std::vector<std::pair<std::string, Value>> kept;
  size_t hint = 0;
  for (;;) {
    // The reader enters on the opening brace, so each turn meets either a key or the closing
    // brace. A branch that goes round again must first have consumed the whole value.
    if (!r.next()) return false;
    if (r.event() == E::EndObject) break;
    std::string_view key = r.str();
    // Keys mostly come in the declared order: the next field's is tried first.
    int i = hint < s.fields.size() && !s.fields[hint].is_inline && same_key(s.fields[hint].key, key)
                ? static_cast<int>(hint)
                : s.find(key, hint);
    if (i < 0) {
      if (s.has_inline) {
        // Copied because the entry is used only after the closing brace, when the reader has long
        // moved past this key.
        std::string k(key);
        Value v;
        if (!r.next() || !read_value(r, v)) return false;
        kept.emplace_back(std::move(k), std::move(v));
        continue;
      }
      // Must come before next(): the error position is worked out from the end of the key, which
      // has to be the current token.
      if (s.strict) return r.fail_after_key(msg::unknown_field(key, s.keys));
      if (!r.next() || !r.skip_value()) return false;
      continue;
    }
    if (seen.test(i)) return r.fail_after_key(msg::duplicate_field(key));
    seen.set(i);
    hint = static_cast<size_t>(i) + 1;
    const Field& f = s.fields[i];
    if (!r.next() || !f.ops->read_text(r, field_ptr(record, f))) return false;
  }
  // Built only once `kept` has stopped growing: its entries point into that vector, and a
  // reallocation would leave them dangling.
  std::vector<Leftover> leftovers;
  leftovers.reserve(kept.size());
  for (const auto& [k, v] : kept) leftovers.push_back({k, &v, false});
  std::string error;
  if (!complete_object(s, record, seen, leftovers, error)) return r.fail_here(error);
  return true;
}

bool read_array_text(const RecordSchema& s, TextReader& r, void* record) {
  const size_t n = s.fields.size();
  for (size_t i = 0; i < n; ++i) {
    if (!r.next()) return false;
    if (r.event() == E::EndArray) {
      // The array ended early, so the remaining fields need defaults. The length reported is the
      // index of the first field without one: with two elements given, field 2 defaulted and field
      // 3 not, it is 3.
      for (size_t j = i; j < n; ++j) {
        const Field& f = s.fields[j];
        if (!uses_default(s, f)) return r.fail_here(msg::invalid_length(j, s.array_description));
        apply_default(s, f, record);
      }
      return true;
    }
    const Field& f = s.fields[i];
    if (!f.ops->read_text(r, field_ptr(record, f))) return false;
  }
  // All n elements are read but the closing bracket is still ahead; this moves on to it, or fails
  // if another element follows.
  return r.end_of_array();
}

bool omitted(const Field& f, const void* p) {
  // For an optional, is_empty asks only whether it has a value, so one holding an empty text is
  // still written.
  return (f.omit_none && f.ops->is_none(p)) || (f.omit_empty && f.ops->is_empty(p));
}

void write_fields(const RecordSchema& s, Writer& w, const void* record) {
  for (const Field& f : s.fields) {
    const void* p = field_ptr(record, f);
    if (f.is_inline) {
      // Writes no braces of its own, which puts the inline record's members directly into the
      // enclosing object.
      write_fields(*f.ops->record(), w, p);
      continue;
    }
    if (omitted(f, p)) continue;
    w.quoted_key(f.quoted);
    f.ops->write(w, p);
  }
}

Status fields_to_value(const RecordSchema& s, const void* record, Object& out) {
  for (const Field& f : s.fields) {
    const void* p = field_ptr(record, f);
    if (f.is_inline) {
      if (Status st = fields_to_value(*f.ops->record(), p, out); !st) return st;
      continue;
    }
    if (omitted(f, p)) continue;
    Value v;
    Status st = f.ops->to_value(p, v);
    // Stored before the status is checked, so on failure `out` holds the members up to and
    // including the one that failed.
    out.insert(std::string(f.key), std::move(v));
    if (!st) return st;
  }
  return {};
}

}  // namespace

// The initializers build on each other: description uses name, and array_description uses
// description. They run in the order the members are declared in RecordSchema, so that order must
// be kept. The schema stores views of the rules' keys and a pointer to the defaults, both of which
// must outlive it.
RecordSchema::RecordSchema(std::string_view type_name, const RecordOptions& options,
                           const FieldRule* rules, size_t count, const void* defaults_)
    : name(options.name.empty() ? type_name : options.name),
      description("struct " + name),
      array_description(description + " with " + std::to_string(count) +
                        (count == 1 ? " element" : " elements")),
      defaults(defaults_),
      strict(options.is_strict),
      all_defaulted(options.all_defaulted),
      array_form(options.array_form),
      write_array(options.write_array) {
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const FieldRule& r = rules[i];
    // The offset is measured on the default instance, a real object of the record type; the
    // const_cast serves only to take an address, and nothing is written through it.
    void* member = r.member(const_cast<void*>(defaults));
    size_t offset = static_cast<size_t>(static_cast<const char*>(member) -
                                        static_cast<const char*>(defaults));
    // The key is quoted and escaped once here, so that write_fields can emit it as it stands for
    // each record.
    Writer quoted;
    quoted.string_value(r.key);
    fields.push_back({r.key, r.ops, offset, r.is_optional, r.has_default, r.omit_none, r.omit_empty,
                      r.is_inline, quoted.take()});
    if (r.is_inline)
      has_inline = true;
    else
      keys.push_back(r.key);
  }
  if (has_inline) array_form = false;
  if (count > kManyFields) {
    // If two fields share a key, emplace keeps the earlier index, which is also what the linear
    // scan in find would return.
    for (size_t i = 0; i < count; ++i)
      if (!fields[i].is_inline) by_key_.emplace(fields[i].key, static_cast<int>(i));
  }
}

int RecordSchema::find(std::string_view key, size_t hint) const {
  // Inline fields are passed over here and in the scan below, since inline_record gives them no
  // key of their own.
  if (hint < fields.size() && !fields[hint].is_inline && fields[hint].key == key)
    return static_cast<int>(hint);
  if (!by_key_.empty()) {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? -1 : it->second;
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!fields[i].is_inline && fields[i].key == key) return static_cast<int>(i);
  return -1;
}

int EnumSchema::find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// When two names share a value, the first listed is the one written, while find accepts either.
// The pointer leads into `names`, which must not change while it is in use.
const std::string_view* EnumSchema::name_of(int64_t value) const {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == value) return &names[i];
  return nullptr;
}

namespace detail {

bool record_writes_nothing(const RecordSchema& s, const void* record) {
  // The array form writes all its fields, so such a record never counts as empty.
  if (s.write_array) return false;
  for (const Field& f : s.fields) {
    const void* p = field_ptr(record, f);
    if (f.is_inline ? !record_writes_nothing(*f.ops->record(), p) : !omitted(f, p)) return false;
  }
  return true;
}

Status read_record(const RecordSchema& s, const Value& v, void* out) {
  if (const Object* o = v.if_object()) return read_object_value(s, *o, out);
  if (const Array* a = v.if_array(); a && s.array_form) return read_array_value(s, *a, out);
  return type_error(v, s.description);
}

bool read_record(const RecordSchema& s, TextReader& r, void* out) {
  if (r.event() == E::StartObject) return read_object_text(s, r, out);
  if (r.event() == E::StartArray && s.array_form) return read_array_text(s, r, out);
  return r.fail_invalid_type(s.description);
}

void write_record(const RecordSchema& s, Writer& w, const void* in) {
  if (s.write_array) {
    w.begin_array();
    // The omit rules are not consulted here: leaving an element out would shift the ones after it
    // to the wrong fields.
    for (const Field& f : s.fields) f.ops->write(w, field_ptr(in, f));
    w.end_array();
    return;
  }
  w.begin_object();
  write_fields(s, w, in);
  w.end_object();
}

Status record_to_value(const RecordSchema& s, const void* in, Value& out) {
  if (s.write_array) {
    Array a;
    a.reserve(s.fields.size());
    for (const Field& f : s.fields) {
      Value v;
      Status st = f.ops->to_value(field_ptr(in, f), v);
      a.push_back(std::move(v));
      if (!st) {
        // On failure the caller still receives the elements converted so far, the failing one
        // included.
        out = Value(std::move(a));
        return st;
      }
    }
    out = Value(std::move(a));
    return {};
  }
  Object o;
  Status st = fields_to_value(s, in, o);
  out = Value(std::move(o));
  return st;
}

Status read_enum(const EnumSchema& s, const Value& v, int64_t& out) {
  if (const std::string* name = v.if_string()) {
    int i = s.find(*name);
    if (i < 0) return Error{msg::unknown_variant(*name, s.names)};
    out = s.values[i];
    return {};
  }
  if (const Object* o = v.if_object()) {
    // A variant may also be given as an object with one entry whose value is null, such as
    // {"keep": null}; an empty object or one with two entries is refused.
    if (o->size() != 1) {
      Found map;
      map.kind = Found::Kind::Map;
      return Error{msg::invalid_value(map, msg::kSingleKeyMap)};
    }
    const auto& [name, content] = o->entry(0);
    int i = s.find(name);
    if (i < 0) return Error{msg::unknown_variant(name, s.names)};
    if (!content.is_null()) return type_error(content, msg::kUnit);
    out = s.values[i];
    return {};
  }
  return type_error(v, msg::kStringOrMap);
}

bool read_enum(const EnumSchema& s, TextReader& r, int64_t& out) {
  if (r.event() == E::String) {
    int i = s.find(r.str());
    if (i < 0) return r.fail_here(msg::unknown_variant(r.str(), s.names));
    out = s.values[i];
    return true;
  }
  if (r.event() != E::StartObject) return r.fail_expected_value();
  if (!r.next()) return false;
  if (r.event() != E::Key) return r.fail_expected_value();
  int i = s.find(r.str());
  if (i < 0) return r.fail_here(msg::unknown_variant(r.str(), s.names));
  if (!r.next()) return false;
  if (r.event() != E::Null) return r.fail_invalid_type(msg::kUnit);
  // Set before the object's end is checked, so `out` may have changed even when a second entry
  // makes the call fail.
  out = s.values[i];
  return r.end_of_single_key_object();
}

void write_enum(const EnumSchema& s, Writer& w, int64_t v) {
  if (const std::string_view* name = s.name_of(v)) {
    w.string_value(*name);
    return;
  }
  // Only a value cast from outside the enum's list gets here.
  w.fail("enum value " + std::to_string(v) + " has no name");
  // A null still takes the value's place, so a key that write_fields has just written is not left
  // without one.
  w.null_value();
}

Status enum_to_value(const EnumSchema& s, int64_t v, Value& out) {
  if (const std::string_view* name = s.name_of(v)) {
    out = Value(*name);
    return {};
  }
  out = Value();
  return Error{"enum value " + std::to_string(v) + " has no name"};
}

}  // namespace detail
}  // namespace quillet::json
