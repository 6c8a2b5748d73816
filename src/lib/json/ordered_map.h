#pragma once
// OrderedMap<T>: a string-keyed map that keeps the order in which keys were first
// inserted. Inserting a key that is already present replaces its value in place.
// Small maps are searched linearly; from kIndexThreshold entries on, lookups go
// through an open-addressing index whose hash seed is drawn per thread, so keys
// chosen by an outside party cannot force collisions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quillet::json {

namespace detail {

uint64_t hash_key(std::string_view key, uint64_t seed) noexcept;
uint64_t thread_hash_seed() noexcept;

// Positions of a map's entries, addressed by the hash of their keys. It stores
// positions only; the keys stay in the map's entry vector.
class KeyIndex {
 public:
  KeyIndex() : seed_(thread_hash_seed()) {}

  template <class KeyAt>
  std::ptrdiff_t find(std::string_view key, KeyAt&& key_at) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash_key(key, seed_) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) return -1;
      if (key_at(s - 1) == key) return static_cast<std::ptrdiff_t>(s - 1);
    }
  }

  // Re-indexes entries [0, count).
  template <class KeyAt>
  void rebuild(size_t count, KeyAt&& key_at) {
    size_t cap = 16;
    while (cap < count * 2) cap *= 2;
    slots_.assign(cap, 0);
    for (size_t i = 0; i < count; ++i) place(key_at(i), i);
  }

  // Indexes entry `pos` (the newest); grows the table when it gets half full.
  template <class KeyAt>
  void add(size_t pos, KeyAt&& key_at) {
    if ((pos + 1) * 2 > slots_.size()) {
      rebuild(pos + 1, key_at);
      return;
    }
    place(key_at(pos), pos);
  }

 private:
  void place(std::string_view key, size_t pos) {
    size_t mask = slots_.size() - 1;
    size_t i = hash_key(key, seed_) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(pos + 1);
  }

  uint64_t seed_;
  std::vector<uint32_t> slots_;
};

}  // namespace detail

template <class T>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  static constexpr size_t kIndexThreshold = 12;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert(e.first, e.second);
  }
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { reindex(); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      reindex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() {
    entries_.clear();
    index_.reset();
  }

  // Entries in insertion order. Values may be changed through the mutable
  // iterators; keys must not be.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const value_type& entry(size_t i) const { return entries_[i]; }

  T* find(std::string_view key) {
    std::ptrdiff_t i = position(key);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
  }
  const T* find(std::string_view key) const {
    std::ptrdiff_t i = position(key);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
  }
  bool contains(std::string_view key) const { return position(key) >= 0; }

  // Sets key to value; an existing key keeps its position.
  T& insert(std::string key, T value) {
    std::ptrdiff_t i = position(key);
    if (i >= 0) {
      T& slot = entries_[static_cast<size_t>(i)].second;
      slot = std::move(value);
      return slot;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    indexed_append();
    return entries_.back().second;
  }

  // The value under key, inserted default-constructed when missing.
  T& operator[](std::string_view key) {
    std::ptrdiff_t i = position(key);
    if (i >= 0) return entries_[static_cast<size_t>(i)].second;
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple());
    indexed_append();
    return entries_.back().second;
  }

  // Removes key, keeping the order of the others. Returns whether it was there.
  bool erase(std::string_view key) {
    std::ptrdiff_t i = position(key);
    if (i < 0) return false;
    entries_.erase(entries_.begin() + i);
    reindex();
    return true;
  }

 private:
  auto key_at() const {
    return [this](size_t i) -> std::string_view { return entries_[i].first; };
  }

  std::ptrdiff_t position(std::string_view key) const {
    if (index_) return index_->find(key, key_at());
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }

  void indexed_append() {
    if (index_) {
      index_->add(entries_.size() - 1, key_at());
    } else if (entries_.size() >= kIndexThreshold) {
      reindex();
    }
  }

  void reindex() {
    if (entries_.size() < kIndexThreshold) {
      index_.reset();
      return;
    }
    if (!index_) index_ = std::make_unique<detail::KeyIndex>();
    index_->rebuild(entries_.size(), key_at());
  }

  std::vector<value_type> entries_;
  std::unique_ptr<detail::KeyIndex> index_;
};

}  // namespace quillet::json
