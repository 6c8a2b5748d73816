/*
 * Hashes text keys with a seed fixed per thread, and gives value trees member lookup and deep
 * equality. Equality checks the kinds first, then recurses through arrays by position and through
 * objects by key, so its stack use grows with nesting.
 */
#include "lib/json/value.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace quillet::json {

namespace detail {

namespace {
// Each step can be undone (a shifted xor, an odd multiplier), so two different inputs never mix to
// the same result.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}
}  // namespace

uint64_t hash_key(std::string_view key, uint64_t seed) noexcept {
  uint64_t h = seed ^ (key.size() * 0x9e3779b97f4a7c15ull);
  const char* p = key.data();
  size_t n = key.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w) + 0x9e3779b97f4a7c15ull;
    p += 8;
    n -= 8;
  }
  // The 0 to 7 bytes left over are padded with zeros, and their count goes in the top byte, which
  // on a little-endian machine they never reach: "abc" gives 0x0300000000636261 before h is mixed
  // in.
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix(h ^ w ^ (static_cast<uint64_t>(n) << 56));
}

// Computed on a thread's first call, then constant for that thread. Hashes compare only under one
// seed, so whatever stores them must keep using the seed they were made with.
uint64_t thread_hash_seed() noexcept {
  thread_local uint64_t seed = [] {
    uint64_t s = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    s ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    try {
      std::random_device rd;
      s ^= (static_cast<uint64_t>(rd()) << 32) | rd();
    } catch (...) {
      // No entropy source: the clock and thread id above still vary the seed.
    }
    return mix(s);
  }();
  return seed;
}

}  // namespace detail

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool json_values_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::U64: return a.as_u64() == b.as_u64();
    case Kind::I64: return a.as_i64() == b.as_i64();
    // NaN is unequal to itself, so a tree holding one differs even from its own copy; 0.0 equals
    // -0.0.
    case Kind::F64: return a.as_f64() == b.as_f64();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!json_values_equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // With unique keys, equal sizes and every key of x found in y leave no room for an extra key
      // in y.
      for (const auto& [key, value] : x) {
        const Value* other = y.find(key);
        if (!other || !json_values_equal(value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace quillet::json
