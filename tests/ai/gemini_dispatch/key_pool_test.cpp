#include "ai/gemini_dispatch/key_pool.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "runner/gemini_accounts/account_rules.h"

namespace quillet::ai::gemini_dispatch {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_constructible_v<GeminiKeyPool, db::CatalogPool&, automation_secrets::SecretStore,
                                       GeminiKeyGates&, const gemini_api::GeminiEndpoint&, const Clock&>);

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

GeminiApiKey key_row(const std::string& id) {
  GeminiApiKey row;
  row.id = id;
  row.label = id;
  return row;
}

Ids ids_of(const std::vector<GeminiApiKey>& rows) {
  Ids ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

TEST(GeminiKeyOrder, IdListPicksAndOrderListLeads) {
  std::vector<GeminiApiKey> rows;
  for (const char* id : {"a", "b", "c", "d"}) rows.push_back(key_row(id));
  struct Case {
    std::optional<Ids> pick;
    Ids order;
    Ids expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, {"a", "b", "c", "d"}},
      {Ids{}, {"a"}, {}},                                   // present but empty keeps nothing
      {Ids{"c", "x", "a", "c"}, {}, {"c", "a"}},            // id order, unknown skipped, never twice
      {std::nullopt, {"d", "x", "b"}, {"d", "b", "a", "c"}},
      {Ids{"a", "b", "c"}, {"d", "c"}, {"c", "a", "b"}},     // the order cannot bring back a dropped row
  };
  for (const auto& c : cases) {
    GeminiAutomationSettings settings;
    settings.api_key_ids = c.pick;
    settings.api_key_order = c.order;
    EXPECT_EQ(ids_of(order_gemini_api_keys(settings, rows)), c.expected)
        << ::testing::PrintToString(c.pick) << " / " << ::testing::PrintToString(c.order);
  }
}

// Accounts go through the same choice; of rows that share an id, each id in the
// list takes the first one not yet taken.
TEST(GeminiKeyOrder, AccountsArePickedByTheSameRule) {
  std::vector<GeminiAccount> accounts(3);
  accounts[0].id = "a", accounts[0].label = "first a";
  accounts[1].id = "b", accounts[1].label = "b";
  accounts[2].id = "a", accounts[2].label = "second a";
  auto labels = [](const std::vector<GeminiAccount>& picked) {
    Ids out;
    for (const auto& account : picked) out.push_back(account.label);
    return out;
  };
  EXPECT_EQ(labels(runner::gemini_accounts::pick_accounts_by_ids(accounts, std::nullopt)), (Ids{"first a", "b", "second a"}));
  EXPECT_EQ(labels(runner::gemini_accounts::pick_accounts_by_ids(accounts, Ids{"a", "x", "a", "a", "b"})),
            (Ids{"first a", "second a", "b"}));
  EXPECT_EQ(labels(runner::gemini_accounts::pick_accounts_by_ids(accounts, Ids{})), Ids{});
  EXPECT_EQ(ids_of(pick_rows_by_ids({key_row("k1"), key_row("k2")}, Ids{"k2"})), Ids{"k2"});
}

TEST(GeminiKeyOrder, CooldownsAreWrittenInOneFormAndReadLeniently) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
  EXPECT_EQ(gemini_cooldown_end(now, 2), "2026-03-01T10:00:05+00:00");
  EXPECT_EQ(gemini_cooldown_end(now, 0), "2026-03-01T10:00:05+00:00");
  EXPECT_EQ(gemini_cooldown_end(now, 4000), "2026-03-01T11:00:00+00:00");
  EXPECT_EQ(gemini_cooldown_end(now, std::nullopt), "2026-03-01T10:01:00+00:00");
  EXPECT_EQ(gemini_cooldown_end(now + 1500ms, 10), "2026-03-01T10:00:11.500+00:00");
  EXPECT_EQ(gemini_cooldown_end(now + 1us, 10), "2026-03-01T10:00:10.000001+00:00");

  struct Case {
    std::optional<std::string> until;
    bool cooling;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"2026-03-01T10:00:00+00:00", false},  // ends exactly now
      {"2026-03-01T10:00:00.000000001Z", true},
      {"2026-03-01t10:00:30z", true},
      {"2026-03-01 10:00:30+00:00", true},
      {"2026-03-01T11:30:00+02:00", false},  // offsets count
      {"2026-03-01T09:59:59.999+00:00", false},
      {"not a time", false},
      {"2026-02-30T10:00:30+00:00", false},
  };
  for (const auto& c : cases) {
    GeminiApiKey key = key_row("k");
    key.cooldown_until_utc = c.until;
    EXPECT_EQ(gemini_key_cooling(key, now), c.cooling) << c.until.value_or("(none)");
  }
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
