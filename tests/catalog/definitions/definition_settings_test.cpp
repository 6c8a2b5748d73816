/*
 * Exercises the normalization of stock aliases, the checking of a settings request and the saving
 * of definition settings. The first tests need no catalog: they pass small lists of definitions in
 * and compare either the normalized fields or the exact error text. The StoreDefinitionSettings
 * tests save through services() and then look at the set names in the catalog, the sidecar beside
 * the photo and the journal on disk. Several of them save more than once, because what a save does
 * depends on what is already stored.
 */
#include "catalog/definitions/definition_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/definitions.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/file_mutation.h"

namespace quillet::catalog::definitions {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

// The title defaults to a non-blank "T" because check_definition_settings refuses a blank one;
// only the case about blank titles passes its own.
models::StockDefinition stock(std::string name, std::string subject = "", std::vector<std::string> aliases = {},
                              std::string title = "T") {
  models::StockDefinition d;
  d.name = std::move(name);
  d.title = std::move(title);
  d.current_subject = std::move(subject);
  d.aliases = std::move(aliases);
  return d;
}

// Leaves the title out, so a case states only the fields it compares. The defaulted operator==
// compares the alias lists element by element, so alias order counts too.
struct Normalised {
  std::string name;
  std::string subject;
  std::vector<std::string> aliases;
  bool operator==(const Normalised&) const = default;
};

std::vector<Normalised> normalised(const std::vector<models::StockDefinition>& defs) {
  std::vector<Normalised> out;
  for (const auto& d : defs) out.push_back({d.name, d.current_subject, d.aliases});
  return out;
}

TEST(NormalizeStockAliases, TrimsFoldsAndDropsAliasesThatRepeatAKey) {
  struct Case {
    const char* what;
    std::vector<models::StockDefinition> in;
    std::vector<Normalised> out;
  };
  // In the first case the name trims to "Alpha" and the blank subject takes that text. "ALPHA"
  // folds to the name's own key and goes, " X " and "x" fold to a single "x", the empty alias
  // goes, and "Beta" stays as "beta".
  const Case cases[] = {
      {"blank subject takes the trimmed name in its case; own-name alias dropped",
       {stock("  Alpha\t", " ", {"ALPHA", " X ", "x", "", "Beta"})},
       {{"Alpha", "Alpha", {"x", "beta"}}}},
      {"subject is lower-cased; alias equal to it dropped",
       {stock("Pond5", " P5 Upload ", {"p5 upload", "pond"})},
       {{"Pond5", "p5 upload", {"pond"}}}},
      {"Unicode white space and full lower-case mapping",
       {stock("\u00a0\u00c4RGER\u2003", "", {"\u0130stanbul", "\u00c4rger"})},
       {{"\u00c4RGER", "\u00c4RGER", {"i\u0307stanbul"}}}},
      {"a repeated name shares its keys without conflict",
       {stock("Same", "", {"s"}), stock(" Same", "s", {"same"})},
       {{"Same", "Same", {"s"}}, {"Same", "s", {}}}},
  };
  for (const Case& c : cases) {
    // Normalization rewrites the vector in place and the cases are const, so each one works on a
    // copy.
    std::vector<models::StockDefinition> defs = c.in;
    ok(normalize_stock_aliases(defs));
    EXPECT_EQ(normalised(defs), c.out) << c.what;
  }
}

TEST(NormalizeStockAliases, AKeyOfAnotherDefinitionConflicts) {
  struct Case {
    std::vector<models::StockDefinition> in;
    const char* error;
  };
  // Names, subjects and aliases of different definitions share one set of keys, compared trimmed
  // and lower-cased, and the error carries the folded key. Names differing only in case are still
  // two definitions, so "Alpha" and "alpha" conflict, whereas "Same" and " Same" in the test above
  // trim to one name and may share.
  const Case cases[] = {
      {{stock("Alpha"), stock("alpha")}, "quillet:definitionsAliasConflict|alpha"},
      {{stock("One", "shared"), stock("Two", "", {" SHARED "})}, "quillet:definitionsAliasConflict|shared"},
      {{stock("One", "", {"old"}), stock("Two", "OLD")}, "quillet:definitionsAliasConflict|old"},
      {{stock("One", "", {"two"}), stock("Two")}, "quillet:definitionsAliasConflict|two"},
  };
  for (const Case& c : cases) {
    std::vector<models::StockDefinition> defs = c.in;
    Status st = normalize_stock_aliases(defs);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error(), c.error);
  }
}

TEST(CheckDefinitionSettings, BlankNamesOrTitlesAreInvalid) {
  const std::string invalid = "quillet:definitionsInvalid";
  auto request = [](std::vector<models::StockDefinition> stocks, std::vector<models::MetadataSetDefinition> sets) {
    return DefinitionSettingsRequest{std::move(stocks), std::move(sets), {}};
  };
  EXPECT_TRUE(check_definition_settings(request({stock("a")}, {{"s", "S", {}}})).ok());
  EXPECT_EQ(check_definition_settings(request({stock("a", "", {}, "   ")}, {})).error(), invalid);
  EXPECT_EQ(check_definition_settings(request({stock(" ")}, {})).error(), invalid);
  EXPECT_EQ(check_definition_settings(request({stock("a")}, {{"", "S", {}}})).error(), invalid);
  EXPECT_EQ(check_definition_settings(request({}, {{"s", "\u2003", {}}})).error(), invalid);
}

// Storing against a real catalog with catalogued files, so republishing writes real sidecars.
class StoreDefinitionSettings : public sidecars::quillet_sidecar::testing::SidecarFixture {
 protected:
  // Only the set varies with the argument, so two calls with the same name ask for identical
  // settings and a different name is a real change. The last member is the rule text that reads
  // back as the "readiness" setting.
  DefinitionSettingsRequest with_set(const std::string& set) {
    return DefinitionSettingsRequest{{stock("Mine")}, {{set, "Set " + set, {}}}, {"{len(meta.keywords) > 0}"}};
  }
  std::vector<std::string> set_names() {
    std::vector<std::string> names;
    for (const auto& d : ok(db::get_metadata_set_definitions(pool()))) names.push_back(d.name);
    return names;
  }
  // Whether this file exists tells the tests if a republish has run, so they delete it before a
  // save that must not write it.
  fs::path sidecar() const { return media_ / "photo.quillet"; }
  void SetUp() override {
    SidecarFixture::SetUp();
    add_file(sidecars::quillet_sidecar::testing::kIdA, "photo.jpg");
  }
};

TEST_F(StoreDefinitionSettings, RepublishesSidecarsOnlyWhenTheDefinitionsChange) {
  ok(save_definition_settings(services(), with_set("alpha")));
  EXPECT_EQ(set_names(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "readiness")), "{len(meta.keywords) > 0}");
  ASSERT_TRUE(fs::exists(sidecar()));

  // The same definitions again change nothing, so no sidecar is written.
  fs::remove(sidecar());
  ok(save_definition_settings(services(), with_set("alpha")));
  EXPECT_FALSE(fs::exists(sidecar()));

  ok(save_definition_settings(services(), with_set("beta")));
  EXPECT_EQ(set_names(), std::vector<std::string>{"beta"});
  EXPECT_TRUE(fs::exists(sidecar()));
}

TEST_F(StoreDefinitionSettings, EverySidecarStaysNotedForTheNextStartUntilTheRepublishHasRun) {
  std::vector<sidecars::quillet_sidecar::RepublishJournalEntry> at_commit;
  // The hook copies the journal at the commit, before the republish clears it; once the save
  // returns the entry is gone. It captures at_commit by reference and stays installed for the
  // second save below.
  ctx().journal.state.after_commit = [&] { at_commit = journal_on_disk(); };
  ok(save_definition_settings(services(), with_set("alpha")));
  ASSERT_EQ(at_commit.size(), 1u);
  EXPECT_TRUE(at_commit[0].all_assets);
  EXPECT_TRUE(journal_on_disk().empty());
  // Nothing changed: nothing noted is left either.
  at_commit.clear();
  ok(save_definition_settings(services(), with_set("alpha")));
  EXPECT_TRUE(at_commit.empty());
  EXPECT_TRUE(journal_on_disk().empty());
}

TEST_F(StoreDefinitionSettings, NothingIsStoredWhenTheRequestOrTheRecoveryGuardRefuses) {
  DefinitionSettingsRequest conflicting = with_set("alpha");
  // with_set already supplies "Mine", so the conflict comes from these two names, which both fold
  // to "alpha".
  conflicting.stock_definitions.push_back(stock("alpha"));
  conflicting.stock_definitions.push_back(stock("Alpha"));
  EXPECT_EQ(save_definition_settings(services(), conflicting).error(), "quillet:definitionsAliasConflict|alpha");
  EXPECT_TRUE(set_names().empty());

  // An unfinished metadata write must be recovered before definitions are stored;
  // storing first would let the next save see "no change" and leave the sidecars stale.
  const fs::path journal = services().profile().compound_recovery_dir() / "t" / "journal.json";
  // A lone "[" is incomplete JSON, so this journal cannot be read as a finished write, and the
  // save is refused.
  test::write_text(journal, "[");
  Status refused = save_definition_settings(services(), with_set("alpha"));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(refused.error().rfind("quillet:definitionsSave|Filesystem mutation is blocked by metadata recovery: ", 0),
            0u)
      << refused.error();
  EXPECT_TRUE(set_names().empty());
  EXPECT_FALSE(fs::exists(sidecar()));

  // With the journal gone, the same request stores and publishes, which shows that the refused
  // attempt left nothing that would make it look unchanged.
  fs::remove_all(journal.parent_path());
  ok(save_definition_settings(services(), with_set("alpha")));
  EXPECT_EQ(set_names(), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(fs::exists(sidecar()));
}

TEST_F(StoreDefinitionSettings, WaitsForTheFilesystemMutationLock) {
  // The optional allows the lock to be released in mid-test with reset().
  std::optional<file_changes::FileMutation> held(quillet::testing::begun_file_mutation(services()));
  std::future<Status> saving =
      std::async(std::launch::async, [&] { return save_definition_settings(services(), with_set("alpha")); });
  // A timeout means the save is still waiting. The checks made while the lock is held are EXPECT,
  // not ASSERT: an early return would destroy the future first, and its destructor waits for a
  // thread that cannot finish until held is released.
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(set_names().empty());
  held.reset();
  ok(saving.get());
  EXPECT_EQ(set_names(), std::vector<std::string>{"alpha"});
}

}  // namespace
}  // namespace quillet::catalog::definitions
