#include "runner/automation_runner/node_runtime.h"

#include <charconv>

#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;

std::optional<std::uint32_t> node_major_version(std::string_view version_output) {
  std::string trimmed = trim_unicode_whitespace(version_output);
  std::string_view text = trimmed;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('.'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t major = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return major;
}

Result<fs::path> resolve_node(const ToolSearchContext& context, std::stop_token stop) {
  std::optional<fs::path> found;
  for (auto& candidate : bundled_runtime_candidates(kNodeFileName, kNodePathVar, kBundledNodePath, context)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      found = std::move(candidate);
      break;
    }
  }
  if (!found) return fail_code_only(err::automationNodeMissing);

  const std::string cancelled = coded_error_code_only(err::automationPreparationCancelled);
  auto output = run_tool(*found, {"--version"}, std::move(stop), cancelled);
  if (!output.ok() && output.error() == cancelled) return output.take_error();
  if (!output.ok()) {
    std::string_view detail = coded_error_detail(output.error());
    return fail_coded(err::automationNodeMissing, detail.empty() ? std::string_view(output.error()) : detail);
  }
  std::string version = trim_unicode_whitespace(utf8_lossy(output->stdout_bytes));
  auto major = node_major_version(version);
  if (output->status != 0 || !major || *major < kMinimumNodeMajor)
    return fail_coded(err::automationNodeTooOld, version);
  return std::move(*found);
}

}  // namespace quillet::runner::automation_runner
