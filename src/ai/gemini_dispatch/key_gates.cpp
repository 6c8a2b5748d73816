#include "ai/gemini_dispatch/key_gates.h"

namespace quillet::ai::gemini_dispatch {

std::shared_ptr<CancellableSemaphore> gemini_key_gate(GeminiKeyGates& gates, std::string_view key_id) {
  std::lock_guard lock(gates.mu_);
  auto& slot = gates.gates_[std::string(key_id)];
  if (!slot) slot = std::make_shared<CancellableSemaphore>(1);
  return slot;
}

}  // namespace quillet::ai::gemini_dispatch
