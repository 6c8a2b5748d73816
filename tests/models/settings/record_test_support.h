#pragma once
// Reading helpers for the record tests: every case states its input as JSON text
// and gets either the record or the reader's exact message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/codec.h"

namespace quillet::record_test {

// Object form: the text is parsed into a value tree first, as IPC arguments are.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse_json_value(text);
  if (!v.ok()) return "unparsable test input: " + v.error();
  auto r = json::from_value<T>(*v);
  return r.ok() ? "<ok>" : r.error();
}

// Text form: read straight from the text, as stored documents are.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? "<ok>" : r.error();
}

template <class T>
T value_read(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = json::from_value<T>(v.ok() ? *v : json::Value());
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json::storage_t<T>{};
}

template <class T>
T text_read(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json::storage_t<T>{};
}

// Both reading forms agree on the record, and writing it reads back the same.
template <class T>
T read_both_and_round_trip(std::string_view text) {
  T a = value_read<T>(text);
  T b = text_read<T>(text);
  EXPECT_EQ(a, b) << text;
  EXPECT_EQ(text_read<T>(json::to_json(a)), a) << json::to_json(a);
  EXPECT_EQ(text_read<T>(json::to_json_pretty(a)), a);
  return a;
}

// The top-level keys of a written object, in order.
inline std::vector<std::string> keys_of(std::string_view text) {
  std::vector<std::string> keys;
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  if (v.ok() && v->is_object())
    for (const auto& [k, _] : v->as_object()) keys.emplace_back(k);
  return keys;
}

}  // namespace quillet::record_test
