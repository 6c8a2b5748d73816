#pragma once
// Whether one asset may go to one agency: the ordered findings of the asset against
// the agency's effective policy. Pure and cheap, for whole selections at a time:
// no I/O, and nothing allocated but the lower-cased extension and the list.

#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/asset.h"
#include "catalog/stock_policy/effective_policy.h"

namespace quillet::catalog::stock_policy {

// In the order in which they can be found. JSON: "stock_policy_ai_generated", ...
enum class StockPolicyIssueCode {
  AiGenerated,
  AiGeneratedPeople,
  ContentType,
  Editorial,
  Extension,
  FileTooSmall,
  FileTooLarge,
  WidthTooSmall,
  HeightTooSmall,
  WidthTooLarge,
  HeightTooLarge,
  ImageDimensionsUnknown,
  ImagePixelsTooLarge,
  DurationTooShort,
  DurationTooLong,
};
QUILLET_JSON_ENUM(StockPolicyIssueCode);
std::string_view stock_policy_issue_code_text(StockPolicyIssueCode code);

// A blocking issue keeps the asset from the agency; any other is a warning. Only
// the two AI codes can be warnings.
struct StockPolicyIssue {
  StockPolicyIssueCode code;
  bool blocking = true;

  bool operator==(const StockPolicyIssue&) const = default;
};
QUILLET_JSON_RECORD(StockPolicyIssue);

// `kind` is "photo", "illustration", "vector" or "video"; any other text (callers
// pass "unknown") is checked only for AI material and the editorial rule. Of the
// asset, fullPath, fileSize, width, height and durationMs are read. Without
// `check_files`, the extension, byte, dimension, pixel and duration checks are skipped.
std::vector<StockPolicyIssue> evaluate_stock_policy(const EffectiveStockPolicy& policy,
                                                    const models::Asset& asset, std::string_view kind,
                                                    bool ai_generated, bool ai_generated_people,
                                                    bool editorial, bool check_files);

}  // namespace quillet::catalog::stock_policy
