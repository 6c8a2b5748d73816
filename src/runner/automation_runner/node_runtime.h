#pragma once
// Finding the Node runtime that runs connectors, and refusing one too old for them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "lib/result.h"
#include "tools/tools.h"

namespace quillet::runner::automation_runner {

inline constexpr std::string_view kNodePathVar = "QUILLET_NODE_PATH";
inline constexpr std::string_view kNodeFileName = "node";
inline constexpr std::string_view kBundledNodePath = "automation-runtime/node/node";
inline constexpr std::uint32_t kMinimumNodeMajor = 20;

// The major version of a `node --version` output ("v20.11.1", "21", "vv22.0.0"):
// trimmed, leading `v`s dropped, the digits (optional `+`) before the first dot.
std::optional<std::uint32_t> node_major_version(std::string_view version_output);

// The first existing candidate (bundled_runtime_candidates) is the only one
// tried: a broken bundled Node is reported rather than hidden by one on PATH.
// Errors: automationNodeMissing (none exists; "|<text>" when it cannot be run),
// automationNodeTooOld|<trimmed output> (failing exit code or major below 20).
// `stop` kills a version check that has not ended:
// "quillet:automationPreparationCancelled".
Result<std::filesystem::path> resolve_node(const ToolSearchContext& context, std::stop_token stop);

}  // namespace quillet::runner::automation_runner
