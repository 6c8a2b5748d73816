#pragma once
// LocalAiSettings: one local AI server (Ollama or LM Studio) the program may ask.
// Readers check JSON types only; the local AI client normalises before each use.

#include <cstdint>
#include <map>
#include <string>

#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet {

namespace json {
class Value;
}

struct LocalAiSettings {
  std::string provider;
  std::string base_url;
  std::string model;
  uint64_t parallelism = 0;
  std::string reasoning_effort = "auto";

  bool operator==(const LocalAiSettings&) const = default;
};
QUILLET_JSON_RECORD(LocalAiSettings);

// Saved server profiles, ordered by key as byte strings.
using LocalAiProfiles = std::map<std::string, LocalAiSettings>;

// Ollama on the loopback host, port 11434, path /v1, no model, one request at a time.
LocalAiSettings default_local_ai_settings();

// The IPC argument `settings` of the local AI commands (object or array form), and
// the `localAiProfiles` member (a JSON object of such records).
Result<LocalAiSettings> read_local_ai_settings(const json::Value& value);
Result<LocalAiProfiles> read_local_ai_profiles(const json::Value& value);

}  // namespace quillet
