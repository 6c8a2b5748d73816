#pragma once
// Per-key gates: within the program, at most one Gemini request runs on a given
// API key at a time, whichever feature sends it. Each key id gets a one-permit
// semaphore on first use; gates are never removed or closed (a re-added key has a
// new id). The service context holds the one registry
// (`services.shared<GeminiKeyGates>()`).
//
// Callers either take a gate's permit without waiting (`try_permit`, skipping a
// busy key) or queue for it (`cancellable_permit`, served in arrival order); the
// permit returns to the gate when dropped.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/runtime.h"

namespace quillet::ai::gemini_dispatch {

class GeminiKeyGates {
 private:
  friend std::shared_ptr<CancellableSemaphore> gemini_key_gate(GeminiKeyGates& gates, std::string_view key_id);
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CancellableSemaphore>> gates_;
};

// The gate of that key id, made with one permit on first use. The registry lock
// is held for the lookup only.
std::shared_ptr<CancellableSemaphore> gemini_key_gate(GeminiKeyGates& gates, std::string_view key_id);

}  // namespace quillet::ai::gemini_dispatch
