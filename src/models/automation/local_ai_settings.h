#pragma once
// LocalAiSettings: one local AI server (Ollama or LM Studio) the program may ask.
// Readers check JSON types only; the local AI client normalises before each use.

#include <cstdint>
#include <map>
#include <string>

namespace quillet {

struct LocalAiSettings {
  std::string provider;
  std::string baseUrl;
  std::string model;
  uint64_t parallelism = 0;
  std::string reasoningEffort = "auto";

  bool operator==(const LocalAiSettings&) const = default;
};

// Saved server profiles, ordered by key as byte strings.
using LocalAiProfiles = std::map<std::string, LocalAiSettings>;

// Ollama on the loopback host, port 11434, path /v1, no model, one request at a time.
LocalAiSettings default_local_ai_settings();

}  // namespace quillet
