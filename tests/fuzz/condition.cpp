// The condition language of readiness rules, over metadata that the input gives
// too: the condition, then NUL-separated title, description, file name, country
// and keywords.

#include "catalog/readiness/condition.h"
#include "fuzz/fuzz_target.h"

namespace quillet::test::fuzz_condition {

// Cuts the input at its NUL bytes and uses the pieces as a condition and the metadata it is
// evaluated against. The results are dropped, so a run looks only for crashes and sanitizer
// reports. The split returns at least one piece, even for empty input, which is why the target can
// read parts[0] unchecked.
std::vector<std::string_view> split_at_nul(std::string_view bytes) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = bytes.find('\0');
    parts.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return parts;
    bytes.remove_prefix(end + 1);
  }
}

}  // namespace quillet::test::fuzz_condition

QUILLET_FUZZ_TARGET(condition) {
  using namespace quillet;
  using namespace quillet::catalog::readiness;
  const std::vector<std::string_view> parts = test::fuzz_condition::split_at_nul(bytes);
  // A short input is still usable: fields it does not reach read as empty.
  auto part = [&](std::size_t i) { return i < parts.size() ? std::string(parts[i]) : std::string(); };
  models::AssetMetadata metadata{"asset-1", part(1), part(2), {}};
  // Everything from the sixth piece on is a keyword, so seven pieces give two.
  for (std::size_t i = 5; i < parts.size(); ++i) metadata.keywords.emplace_back(parts[i]);
  models::CommonMetadata common;
  common.country = part(4);
  common.categories = {"Nature", part(3)};
  const std::string file_name = part(3);
  const std::string_view condition = parts[0];
  (void)evaluate_condition(condition, ConditionContext{metadata, &common, file_name});
  (void)evaluate_condition(condition, ConditionContext{metadata});
  for (const std::string& placeholder : split_placeholders(condition))
    (void)evaluate_predicate(placeholder, ConditionContext{metadata, &common});
  (void)count_words(condition);
  // The file name serves as a fourth metric, so arbitrary text is tried there too.
  for (std::string_view metric : {std::string_view("len(meta.title)"), std::string_view("len(meta.keywords)"),
                                  std::string_view("words(meta.description)"), std::string_view(file_name)})
    (void)rule_upper_limit(condition, metric);
}
