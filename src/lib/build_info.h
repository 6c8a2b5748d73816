#pragma once

namespace quillet {

// The application's version text, fixed at build time.
inline constexpr const char* kAppVersion = QUILLET_VERSION;
// 12 lower-case hex digits naming the build.
const char* build_id();

}  // namespace quillet
