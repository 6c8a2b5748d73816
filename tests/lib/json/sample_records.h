#pragma once
// Records declared the way product records are: the struct and one light macro
// here, the field table in sample_records.cpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/ordered_map.h"
#include "lib/json/record_decl.h"
#include "lib/json/value.h"

namespace quillet::json_samples {

struct FieldSlot {
  bool auto_ = false;
  std::string value;
};
QUILLET_JSON_RECORD(FieldSlot);

struct StopList {
  std::string id;
  std::string name;
  std::vector<std::string> words;
};
QUILLET_JSON_RECORD(StopList);

// a, b required; c, d defaulted; e optional without default.
struct Trailing {
  std::string a;
  std::string b;
  bool c = true;
  uint8_t d = 7;
  std::optional<std::string> e;
};
QUILLET_JSON_RECORD(Trailing);

// id required; the rest can be left out of the array form.
struct RunOptions {
  std::string id;
  bool dry = true;
  std::optional<std::string> label;  // optional, defaulted
};
QUILLET_JSON_RECORD(RunOptions);

struct RuleSettings {
  uint32_t limit = 0;
};
QUILLET_JSON_RECORD(RuleSettings);

enum class BatchTextMode { keep, replace, append, prepend, findReplace };
QUILLET_JSON_ENUM(BatchTextMode);

enum class CleanupAction { keep, backup, remove };
QUILLET_JSON_ENUM(CleanupAction);

enum class Pair { left, right };
QUILLET_JSON_ENUM(Pair);

struct Mixed {
  std::optional<std::string> note;    // written as null when none
  std::optional<std::string> hidden;  // left out when none
  bool enabled = true;                // defaulted
  uint64_t total = 0;                 // usize, defaulted
  int8_t small = 0;
  int64_t big = 0;
  double ratio = 0;
  float scale = 0;
  std::filesystem::path file;
  std::vector<uint16_t> ports;
  json::OrderedMap<int32_t> weights;
  json::Value raw;
  BatchTextMode mode = BatchTextMode::keep;
  std::optional<FieldSlot> slot;
  std::vector<StopList> lists;
  std::optional<uint64_t> limit;  // optional usize
};
QUILLET_JSON_RECORD(Mixed);

struct StrictId {
  std::string id;
};
QUILLET_JSON_RECORD(StrictId);

struct StrictTriple {
  int32_t a = 0, b = 0, c = 0;
};
QUILLET_JSON_RECORD(StrictTriple);

struct NoFields {};
QUILLET_JSON_RECORD(NoFields);

// Strict, with keys of every length class the key comparison treats apart.
struct KeyLengths {
  uint8_t k1 = 0, k3 = 0, k4 = 0, k7 = 0, k8 = 0, k16 = 0, k17 = 0;
};
QUILLET_JSON_RECORD(KeyLengths);

struct Common {
  std::string name;
  std::optional<uint32_t> size;
};
QUILLET_JSON_RECORD(Common);

struct WithCommon {
  std::string id;
  Common common;  // inline
  bool flag = false;
};
QUILLET_JSON_RECORD(WithCommon);

// Every field takes the struct's default when missing.
struct Preferences {
  std::string theme = "dark";
  uint32_t zoom = 100;
  std::vector<std::string> recent;
};
QUILLET_JSON_RECORD(Preferences);

struct SparseInner {
  std::optional<uint32_t> size;
  std::vector<std::string> tags;
};
QUILLET_JSON_RECORD(SparseInner);

// Members left out when they hold nothing; `inner` when it would write nothing.
struct Sparse {
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, json::Value> map;
  json::Value raw;
  std::optional<uint32_t> count;
  SparseInner inner;
  uint32_t always = 0;
};
QUILLET_JSON_RECORD(Sparse);

}  // namespace quillet::json_samples
