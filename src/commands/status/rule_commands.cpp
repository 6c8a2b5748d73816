// The catalog readiness rule: reading and storing it, the states it gives the
// selected assets, and a preview of a rule not stored yet.

#include <optional>
#include <string>
#include <vector>

#include "db/repository/definitions.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/result.h"
#include "lib/text.h"
#include "models/catalog/metadata_set.h"
#include "catalog/readiness/readiness.h"
#include "shell/command.h"

using quillet::Error;
using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;
namespace err = quillet::err;
namespace models = quillet::models;
namespace readiness = quillet::catalog::readiness;

namespace {

// More ids than a preview takes; answered with the bare code.
constexpr std::size_t kMaxPreviewIds = 20000;

}  // namespace

QUILLET_COMMANDS(status_rules) {
  list.add("get_rule_settings", Mode::blocking, {}, [](App& app) -> Result<models::RuleSettings> {
    auto stored = QTRY(db::load_rule_setting(app.services().catalog(), readiness::kReadinessRuleKey));
    return models::RuleSettings{std::move(stored)};
  });
  list.add("save_rule_settings", Mode::blocking, {"rules"}, [](App& app, models::RuleSettings rules) -> Status {
    auto stored = db::upsert_rule_setting(app.services().catalog(), readiness::kReadinessRuleKey, rules.readiness);
    if (!stored) return quillet::fail_coded(err::definitionsSave, stored.error());
    return {};
  });
  list.add("get_asset_rule_states", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<std::vector<readiness::AssetRuleState>> {
             auto& pool = app.services().catalog();
             auto rule = QTRY(db::load_rule_setting(pool, readiness::kReadinessRuleKey));
             return readiness::compute_asset_rule_states(pool, asset_ids, rule);
           });
  list.add("preview_readiness_rule", Mode::blocking, {"assetIds", "rule"},
           [](App& app, std::vector<std::string> asset_ids,
              std::optional<std::string> rule) -> Result<std::vector<readiness::AssetRuleState>> {
             if (asset_ids.size() > kMaxPreviewIds) return quillet::fail_bare(err::readiness_preview_too_large);
             // A blank preview is no rule (the built-in check), unlike a stored blank rule.
             if (rule && quillet::trim_unicode_whitespace(*rule).empty()) rule.reset();
             return readiness::compute_asset_rule_states(app.services().catalog(), asset_ids, rule);
           });
}
