/*
 * Tests of the prompt library, which keeps named variants of each prompt in one JSON document in
 * the rule settings and picks the active text for a slot. The first use builds that document from
 * older settings, and later calls work on the stored one. Refused calls are checked against the
 * stored text as well as the error, so that a refusal is known to change nothing. A slot with no
 * active variant answers its built-in text, which is also where it lands when the active variant
 * is deleted or dropped.
 */
#include "ai/prompt_library/prompt_library.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "ai/category_ai/category_prompt.h"
#include "ai/people_ai/people_prompt.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/automation/default_prompts.h"

namespace quillet::ai::prompt_library {
namespace {

using db::testing::ok;

// Tests pick slots by their place in the view: 0 is metadata.photo, 1 metadata.video and 3
// getty.final. A new slot put before these would shift them.
class PromptLibrary : public db::testing::RepositoryFixture {
 protected:
  // Reads the raw setting without going through the library, so looking at it cannot trigger the
  // migration. It is empty until the library is first saved.
  std::optional<std::string> stored() { return ok(db::load_rule_setting(pool(), kPromptLibraryKey)); }
  static PromptVariant variant(std::string id, std::string name, std::string text) {
    return PromptVariant{std::move(id), std::move(name), std::move(text), "t"};
  }
  static std::string refusal() { return coded_error_code_only(err::automationPromptInvalid); }
  // A new variant in `slot`; its id.
  std::string add(std::string_view slot, std::string_view text, bool activate = false) {
    // No id means a new variant. New ones go to the end of the slot's list, so the last variant
    // holds the id just given.
    auto view = ok(upsert_prompt_variant(services(), slot, std::nullopt, "", text, activate));
    for (const auto& s : view.slots)
      if (s.slot == slot) return s.variants.back().id;
    return "";
  }
  // Reads through the library, so it migrates and saves one if none is stored yet. An unknown slot
  // gives an empty result.
  StoredPromptSlot slot_of(std::string_view slot) {
    auto view = ok(read_prompt_library(services()));
    for (const auto& s : view.slots)
      if (s.slot == slot) return StoredPromptSlot{s.variants, s.active_id};
    return {};
  }
};

TEST_F(PromptLibrary, FirstViewListsTenSlotsAndStoresAnEmptyLibrary) {
  auto view = ok(read_prompt_library(services()));
  ASSERT_EQ(view.slots.size(), 10u);
  // The eight editable slots come first, in the order of the slot table, and the two read-only
  // ones follow.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& spec = editable_prompt_slots()[i];
    EXPECT_EQ(view.slots[i].slot, spec.id);
    EXPECT_EQ(view.slots[i].builtin, spec.builtin());
    EXPECT_EQ(view.slots[i].max_chars, spec.max_chars);
    EXPECT_TRUE(view.slots[i].editable);
    EXPECT_TRUE(view.slots[i].variants.empty());
    EXPECT_EQ(view.slots[i].active_id, std::nullopt);
  }
  EXPECT_EQ(view.slots[8].slot, "categories.classify");
  EXPECT_EQ(view.slots[8].builtin, category_ai::builtin_category_prompt());
  EXPECT_EQ(view.slots[9].slot, "people.detect");
  EXPECT_EQ(view.slots[9].builtin, people_ai::builtin_people_prompt());
  for (const auto& read_only : {view.slots[8], view.slots[9]}) {
    EXPECT_FALSE(read_only.editable) << read_only.slot;
    // A read-only slot has no limit of its own, so it shows the length of its text, counted in
    // characters and not in bytes.
    EXPECT_EQ(read_only.max_chars, utf8_scalar_count(read_only.builtin)) << read_only.slot;
  }
  // The view above wrote this: with no older settings there is nothing to migrate, yet the empty
  // library is saved.
  EXPECT_EQ(stored(), R"({"version":1,"slots":{}})");

  // The read-only slots take no variant and have no active text of their own.
  for (std::string_view slot : {"categories.classify", "people.detect", "metadata.Photo", "foo"}) {
    // "metadata.Photo" is in the list because slot names are matched with case.
    EXPECT_EQ(upsert_prompt_variant(services(), slot, std::nullopt, "", "text", true).error(), refusal()) << slot;
    EXPECT_EQ(active_prompt_for_slot(services(), slot).error(), refusal()) << slot;
  }
}

TEST_F(PromptLibrary, MigrationPrefersTheTaskSettingsAndSkipsCopiesOfTheBuiltIn) {
  // Evening out line ends and outer white space turns this into "My photo\nprompt". The video text
  // below is the built-in one dressed up in the same way, so it must not become a variant.
  ok(db::upsert_rule_setting(pool(), "automation_prompt_photo", "  My photo\r\nprompt \n"));
  ok(db::upsert_rule_setting(pool(), "automation_prompt_video",
                             "\r\n" + std::string(default_video_prompt()) + "\r\n\r\n"));
  auto view = ok(read_prompt_library(services()));
  ASSERT_EQ(view.slots[0].variants.size(), 1u);
  EXPECT_EQ(view.slots[0].variants[0].name, "");
  EXPECT_EQ(view.slots[0].variants[0].text, "My photo\nprompt");
  // A migrated text is made active, so the user's prompt stays in use after the move.
  EXPECT_EQ(view.slots[0].active_id, view.slots[0].variants[0].id);
  EXPECT_TRUE(view.slots[1].variants.empty()) << "the built-in video prompt apart from line ends and outer space";
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.photo")), "My photo\nprompt");
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.video")), default_video_prompt());

  // Another profile whose task settings hold the photo prompt: the older key is ignored.
  ok(db::upsert_rule_setting(pool(), kPromptLibraryKey, std::nullopt));
  // The library key was just cleared, so the next read migrates afresh. The older photo key still
  // holds its text, and both sources compete.
  ok(db::upsert_rule_setting(pool(), "ai_task_settings_v1:metadata", R"({"settings":{"photoPrompt":"From tasks"}})"));
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.photo")), "From tasks");
}

// The slot starts with an active variant, so a refused call that still added, renamed or activated
// something would show in the stored document.
TEST_F(PromptLibrary, RefusedVariantsChangeNothing) {
  const std::string kept = add("metadata.photo", "kept", true);
  const std::string before = *stored();
  // One more than the 20,000 characters the slot takes.
  const std::string over(20001, 'x');
  std::string upper = kept;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string_view slot;
    std::optional<std::string> id;
    std::string name, text;
  };
  // White space covers U+3000 too, and control characters are refused in a name beyond ASCII, as
  // U+0085 shows. The last three cases pin that an id must match exactly and within its own slot.
  const Case cases[] = {
      {"empty text", "metadata.photo", std::nullopt, "", ""},
      {"white space only", "metadata.photo", std::nullopt, "", " \r\n\u3000 "},
      {"one character over the slot's maximum", "metadata.photo", std::nullopt, "", over},
      {"name of 81 characters", "metadata.photo", std::nullopt, std::string(81, 'n'), "t"},
      {"name with a tab", "metadata.photo", std::nullopt, "a\tb", "t"},
      {"name with U+0085", "metadata.photo", std::nullopt, "a\u0085b", "t"},
      {"an id the slot does not hold", "metadata.photo", "missing", "", "t"},
      {"an id of another slot", "metadata.video", kept, "", "t"},
      {"an id differing in case", "metadata.photo", upper, "", "t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upsert_prompt_variant(services(), c.slot, c.id, c.name, c.text, true).error(), refusal()) << c.what;
  EXPECT_EQ(activate_prompt_variant(services(), "metadata.photo", "missing").error(), refusal());
  EXPECT_EQ(remove_prompt_variant(services(), "metadata.photo", "missing").error(), refusal());
  // The id is a real one, but the slot is read-only.
  EXPECT_EQ(remove_prompt_variant(services(), "people.detect", kept).error(), refusal());
  EXPECT_EQ(stored(), before);
}

TEST_F(PromptLibrary, LimitsCountCharactersAndKeepTheActiveVariant) {
  // Multi-byte characters count once: exactly the maximum, with outer white space
  // that normalisation trims.
  const std::string at_max = "  " + [] {
    // The text is 20,000 characters in 40,000 bytes and has three white space characters around
    // it. It is accepted at 20,003, so the limit is applied after trimming; the name, 82
    // characters before trimming and 80 after, works in the same way.
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "\u00e9";
    return s;
  }() + "\n";
  auto view = ok(upsert_prompt_variant(services(), "metadata.photo", std::nullopt, " " + std::string(80, 'n') + " ",
                                       at_max, true));
  const PromptVariant first = view.slots[0].variants.at(0);
  EXPECT_EQ(first.name, std::string(80, 'n'));
  EXPECT_EQ(utf8_scalar_count(first.text), 20000u);
  // The length of a UUID in its text form with hyphens.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_TRUE(first.updated_at_utc.ends_with("+00:00")) << first.updated_at_utc;

  // Saving without activating leaves the first one active; 30 is the most a slot holds.
  for (int i = 1; i < 30; ++i) add("metadata.photo", "text " + std::to_string(i));
  // The 29 variants added since bring the slot to 30, all without the activate flag.
  EXPECT_EQ(slot_of("metadata.photo").active_id, first.id);
  // The text itself would be fine; it is the number of variants that refuses it.
  EXPECT_EQ(upsert_prompt_variant(services(), "metadata.photo", std::nullopt, "", "31st", true).error(), refusal());
  EXPECT_EQ(slot_of("metadata.photo").variants.size(), 30u);

  // Editing keeps the id and the place; activate makes it the active text.
  const std::string last = slot_of("metadata.photo").variants.back().id;
  // The slot is full, but an edit adds nothing, so the limit does not stand in its way.
  view = ok(upsert_prompt_variant(services(), "metadata.photo", last, "Edited", "\r\nnew text\r\n", true));
  EXPECT_EQ(view.slots[0].variants.back().id, last);
  EXPECT_EQ(view.slots[0].variants.back().name, "Edited");
  EXPECT_EQ(view.slots[0].active_id, last);
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.photo")), "new text");
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.video")), default_video_prompt());
}

TEST_F(PromptLibrary, DeletingOrClearingTheActiveVariantFallsBackToTheBuiltIn) {
  const std::string a = add("getty.final", "A", true);
  const std::string b = add("getty.final", "B");
  auto view = ok(remove_prompt_variant(services(), "getty.final", a));
  // Deleting the active variant does not promote the one left: "B" stays in the slot but inactive.
  EXPECT_EQ(view.slots[3].active_id, std::nullopt);
  ASSERT_EQ(view.slots[3].variants.size(), 1u);
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "getty.final")), default_getty_final_prompt());
  EXPECT_EQ(*stored(), json::to_json(ok(load_prompt_library(pool())))) << "saved as answered";

  ok(activate_prompt_variant(services(), "getty.final", b));
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "getty.final")), "B");
  // Passing no id clears the choice and leaves the variants in place.
  view = ok(activate_prompt_variant(services(), "getty.final", std::nullopt));
  EXPECT_EQ(view.slots[3].active_id, std::nullopt);
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "getty.final")), default_getty_final_prompt());
}

TEST_F(PromptLibrary, StoredDocumentIsReadForgivinglyAndRewrittenClean) {
  ok(db::upsert_rule_setting(pool(), kPromptLibraryKey, "{not json"));
  // A document that cannot be parsed counts as an empty library and not as an error, so the slot
  // answers its built-in text.
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "motionArray.title")), default_motionarray_title_retry_prompt());
  EXPECT_EQ(stored(), "{not json") << "a read writes nothing back";

  // Unknown and read-only slot keys go, and an active id naming a dropped variant
  // gives the built-in text.
  ok(db::upsert_rule_setting(
      pool(), kPromptLibraryKey,
      R"({"version":7,"slots":{"foo":{"variants":[],"activeId":null},)"
      R"("people.detect":{"variants":[{"id":"p","name":"","text":"x","updatedAtUtc":"t"}],"activeId":"p"},)"
      R"("metadata.video":{"variants":[{"id":"v","name":"","text":"  ","updatedAtUtc":"t"}],"activeId":"v"}}})"));
  // The blank variant "v" is dropped on reading, which leaves the active id "v" naming nothing.
  EXPECT_EQ(ok(active_prompt_for_slot(services(), "metadata.video")), default_video_prompt());
  // A read leaves the document as it was; this write is what stores the cleaned form.
  add("metadata.photo", "P");
  const auto saved = ok(parse_prompt_library_json(*stored()));
  // The stored 7 is not carried over.
  EXPECT_EQ(saved.version, 1u);
  // The two are metadata.video, now without its blank variant, and metadata.photo from the write
  // above; "foo" and "people.detect" are gone.
  ASSERT_EQ(saved.slots.size(), 2u);
  EXPECT_TRUE(saved.slots.contains("metadata.photo"));
  EXPECT_EQ(saved.slots.at("metadata.video"), StoredPromptSlot{});
}

TEST_F(PromptLibrary, BrokenLockRefusesEveryOperation) {
  // Makes the library exist, so that there is a stored document to compare with below.
  ok(read_prompt_library(services()));
  try {
    // The guard is released while the exception unwinds, which marks the lock as broken. From then
    // on every operation that takes it is refused, instead of working on what the failed holder
    // may have left half done.
    auto guard = services().shared<PromptLibraryLock>().mutex.lock();
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  const std::string before = *stored();
  EXPECT_EQ(read_prompt_library(services()).error(), refusal());
  EXPECT_EQ(active_prompt_for_slot(services(), "metadata.photo").error(), refusal());
  EXPECT_EQ(upsert_prompt_variant(services(), "metadata.photo", std::nullopt, "", "t", true).error(), refusal());
  EXPECT_EQ(activate_prompt_variant(services(), "metadata.photo", std::nullopt).error(), refusal());
  EXPECT_EQ(remove_prompt_variant(services(), "metadata.photo", "x").error(), refusal());
  EXPECT_EQ(export_prompt_library(services()).error(), refusal());
  // Even an import with no slots is refused, so the lock is taken before the input is looked at.
  EXPECT_EQ(import_prompt_library(services(), {}, false, true).error(), refusal());
  EXPECT_EQ(stored(), before);
}

TEST_F(PromptLibrary, FirstUseMigratesOnlyTextsThatDifferFromTheBuiltIns) {
  // Equal to the built-in text, so it gives no variant. The getty.final text comes from a JSON
  // member of another setting and gets its line ends evened out.
  ok(db::upsert_rule_setting(pool(), "automation_prompt_photo", default_photo_prompt()));
  ok(db::upsert_rule_setting(pool(), "getty_keyword_settings_v4", R"({"finalPrompt":"My final\r\nprompt"})"));
  auto slots = ok(export_prompt_library(services()));
  // Only the eight editable slots are exported; the read-only texts belong to the program and are
  // left out.
  ASSERT_EQ(slots.size(), 8u);
  EXPECT_TRUE(slots[0].variants.empty()) << "a copy of the built-in photo prompt";
  ASSERT_EQ(slots[3].variants.size(), 1u);
  EXPECT_EQ(slots[3].slot, "getty.final");
  EXPECT_EQ(slots[3].variants[0].text, "My final\nprompt");
  EXPECT_EQ(slots[3].variants[0].name, "");
  EXPECT_EQ(slots[3].active_id, slots[3].variants[0].id);
  // An export is a first use as well, so it migrates and saves like a read.
  EXPECT_TRUE(stored()) << "the migrated library is saved at once";
}

TEST_F(PromptLibrary, ImportMergesOrReplacesAndWarnsOnce) {
  ok(db::upsert_rule_setting(pool(), kPromptLibraryKey, R"({"version":1,"slots":{}})"));
  std::vector<PortablePromptSlot> slots{
      {"metadata.photo", {variant(" a ", " A ", "text a"), variant("b", "B", "  "), variant(" a ", "dup", "x")}, "a"},
      {"people.detect", {variant("c", "C", "c")}, std::nullopt},
      {"foo", {}, std::nullopt}};
  // The library is stored as empty beforehand, so the dry run has no migration to save and any
  // change would be its own.
  const std::string before = *stored();
  auto preview = ok(import_prompt_library(services(), slots, false, false));
  EXPECT_EQ(stored(), before) << "a dry run saves nothing";
  // Only the first " a " counts: "b" is blank, the second " a " repeats an id, and the other two
  // slots take no variants.
  EXPECT_EQ(preview.imported, 1u);
  // There is one warning of each kind however many entries cause it: both "people.detect" and
  // "foo" fall under unknownSlot.
  EXPECT_EQ(preview.warnings, (std::vector<std::string>{"promptLibrary.importWarnings.invalidVariant",
                                                        "promptLibrary.importWarnings.unknownSlot"}));

  // The result equals that of the dry run, so a preview can be shown as what will happen.
  auto applied = ok(import_prompt_library(services(), slots, false, true));
  EXPECT_EQ(applied.imported, 1u);
  auto exported = ok(export_prompt_library(services()));
  ASSERT_EQ(exported[0].variants.size(), 1u);
  EXPECT_EQ(exported[0].variants[0].id, "a") << "trimmed";
  // The active id is trimmed along with the variant ids; otherwise " a " would name no variant.
  EXPECT_EQ(exported[0].active_id, "a");

  // The same id, name and text again: neither imported nor updated.
  auto same = ok(import_prompt_library(services(), {{"metadata.photo", {variant("a", "A", "text a")}, "a"}}, false, true));
  // This also shows which of the two entries with id "a" was kept: the first, with the name "A"
  // and the text "text a".
  EXPECT_EQ(same.imported + same.updated, 0u);
  // The same id with another text updates the variant in place and is not counted as imported.
  auto changed = ok(import_prompt_library(services(), {{"metadata.photo", {variant("a", "A", "new")}, std::nullopt}},
                                          false, true));
  EXPECT_EQ(changed.updated, 1u);

  // Five more than a slot holds.
  std::vector<PromptVariant> many;
  for (int i = 0; i < 35; ++i) many.push_back(variant("v" + std::to_string(i), "", "t" + std::to_string(i)));
  auto replaced = ok(import_prompt_library(services(), {{"metadata.photo", many, std::nullopt}}, true, true));
  // The first 30 of the 35 are taken and the rest dropped with a single warning; the import as a
  // whole does not fail.
  EXPECT_EQ(replaced.imported, 30u);
  EXPECT_EQ(replaced.warnings, std::vector<std::string>{"promptLibrary.importWarnings.variantLimit"});
  exported = ok(export_prompt_library(services()));
  // The earlier variant "a" has made way too, since merging would have counted it towards the 30.
  EXPECT_EQ(exported[0].variants.size(), 30u);
  EXPECT_EQ(exported[0].active_id, std::nullopt) << "replacing clears the active variant";
}

}  // namespace
}  // namespace quillet::ai::prompt_library
