#pragma once
// The one token that is never stopped.

#include <stop_token>

namespace quillet {

// For a wait that nothing may cut short (a clean-up that must finish, a read of
// what is already on disk). Stop tokens are required arguments; such a wait passes
// this one by name, so that a search finds every wait no stop reaches.
inline std::stop_token never_stopped() noexcept { return {}; }

}  // namespace quillet
