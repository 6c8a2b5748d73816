// The program cut at every durable step of its journaled changes, as a power cut
// would leave the disk, then started again on the same profile: what it promises
// (nothing torn or lost, the catalog and the files agree, nothing left that blocks
// the next change) holds at each cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "lib/file_io.h"
#include "lib/json/write.h"
#include "services/services.h"
#include "support/crash_cuts.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::crash::CutReport;
using test::crash::expect;
using test::crash::Operation;
using test::crash::Program;
using test::crash::State;

// ExifTool starts in every cut of an operation that writes media; outside
// scripts/crash_test such an operation is cut at every k-th step.
constexpr std::size_t kSampledEvery = 3;

void expect_no_failures(const Operation& op) {
  const CutReport report = test::crash::cut_at_every_step(op, test::crash::cut_stride(op, kSampledEvery));
  EXPECT_GT(report.steps, 0u) << op.name << ": no durable step reached the seam";
  for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

// ---- Gemini API keys ---------------------------------------------------------------

std::string key_secret(std::string_view label) { return "AIzaCrashCut" + std::string(label) + "0000000000000000000000"; }

std::string add_key(Program& p, std::string_view label) {
  const json::Value rows = p.value("add_gemini_api_key", R"({"input":{"label":")" + std::string(label) +
                                                              R"(","apiKey":")" + key_secret(label) + R"("}})");
  for (const auto& row : rows.as_array())
    if (row.find("label")->as_string() == label) return row.find("id")->as_string();
  throw test::crash::Failure("no key labelled " + std::string(label));
}

// Label → id of every listed key, in list order.
std::vector<std::pair<std::string, std::string>> listed_keys(Program& p) {
  std::vector<std::pair<std::string, std::string>> keys;
  const json::Value rows = p.value("list_gemini_api_keys");
  for (const auto& row : rows.as_array())
    keys.emplace_back(row.find("label")->as_string(), row.find("id")->as_string());
  return keys;
}

std::string id_of(Program& p, std::string_view label) {
  for (const auto& [l, id] : listed_keys(p))
    if (l == label) return id;
  throw test::crash::Failure("no key labelled " + std::string(label));
}

Operation gemini_keys() {
  Operation op;
  op.name = "adding, reordering and deleting a Gemini API key";
  op.crash_model = "power loss for the key vault (through the seam); process death for the catalog rows";
  op.prepare = [](Program& p, const fs::path&) {
    add_key(p, "First");
    add_key(p, "Second");
  };
  op.run = [](Program& p, const fs::path&) {
    const std::string third = add_key(p, "Third");
    const std::string first = id_of(p, "First"), second = id_of(p, "Second");
    p.call("reorder_gemini_api_keys", R"({"ids":[")" + third + R"(",")" + first + R"(",")" + second + R"("]})");
    p.call("delete_gemini_api_key", R"({"id":")" + second + R"("})");
  };
  op.observe = [](Program& p, const fs::path&) {
    State state;
    for (const char* label : {"First", "Second", "Third"}) state[std::string("key ") + label] = "absent";
    for (const auto& [label, id] : listed_keys(p)) {
      // A listed key is usable only with its secret.
      auto secret = automation_secrets::read_gemini_api_key(automation_secrets::secret_store(p.services()), id);
      state["key " + label] = !secret ? "listed without its secret: " + secret.error()
                              : *secret == key_secret(label) ? "listed"
                                                             : "listed with another secret";
    }
    return state;
  };
  op.check = [](Program& p, const fs::path&) {
    // The vault holds a secret for each listed key and no other.
    auto vault = automation_secrets::load_gemini_key_vault(automation_secrets::secret_store(p.services()));
    expect(vault.ok(), "the vault does not read: " + (vault ? std::string() : vault.error()));
    const auto keys = listed_keys(p);
    expect(vault->keys.size() == keys.size(),
           "the vault holds " + std::to_string(vault->keys.size()) + " secrets for " + std::to_string(keys.size()) +
               " keys");
  };
  op.again = [](Program& p, const fs::path&) {
    const std::string id = add_key(p, "Again");
    p.call("delete_gemini_api_key", R"({"id":")" + id + R"("})");
  };
  return op;
}

// ---- The harness itself -------------------------------------------------------------

// A writer that renames its new content into place before flushing it tears the file
// at a cut after the rename: the harness must see that, or its passes prove nothing.
TEST(CrashSteps, TheHarnessFindsAWriterThatRenamesBeforeItFlushes) {
  Operation op;
  op.name = "renaming before flushing";
  op.crash_model = "power loss (through the seam)";
  auto place = [](const fs::path& root) { return root / "placed.txt"; };
  op.prepare = [&](Program& p, const fs::path& root) {
    FileIo& io = p.services().file_io();
    expect(io.write_file(place(root), "old", 0644, Durability::journal) == 0 &&
               io.flush_file(place(root), Durability::journal) == 0,
           "no fixture file");
  };
  op.run = [&](Program& p, const fs::path& root) {
    FileIo& io = p.services().file_io();
    const fs::path temp = root / "placed.tmp";
    expect(io.write_file(temp, "new", 0644, Durability::journal) == 0, "write failed");
    expect(io.rename(temp, place(root), Durability::journal) == 0, "rename failed");
    expect(io.flush_folder(root, Durability::journal) == 0, "folder flush failed");
    expect(io.flush_file(place(root), Durability::journal) == 0, "flush failed");
  };
  op.observe = [&](Program&, const fs::path& root) { return State{{"placed", test::crash::file_digest(place(root))}}; };
  const CutReport report = test::crash::cut_at_every_step(op, 1);
  EXPECT_EQ(report.steps, 4u);
  EXPECT_EQ(report.cuts, 4u);
  // Cut before the folder flush: the rename is undone (old content). Cut before the
  // last flush: the new entry is there with its data never flushed.
  ASSERT_EQ(report.failures.size(), 1u) << test::crash::join(report.failures, "\n");
  EXPECT_NE(report.failures[0].find("cut at step 4 of 4 (flush_file"), std::string::npos) << report.failures[0];
  EXPECT_NE(report.failures[0].find("placed: 0:"), std::string::npos) << report.failures[0];
}

// ---- Settings -----------------------------------------------------------------------

Operation saving_settings() {
  Operation op;
  op.name = "saving settings";
  op.crash_model = "power loss for settings.json (through the seam)";
  op.prepare = [](Program& p, const fs::path&) { p.call("load_settings"); };
  op.run = [](Program& p, const fs::path&) {
    json::Value settings = p.value("load_settings");
    *settings.find("language") = json::Value(std::string("ru"));
    p.call("save_settings", R"({"settingsValue":)" + json::write_compact(settings) + "}");
  };
  op.observe = [](Program& p, const fs::path&) {
    const json::Value settings = p.value("load_settings");
    return State{{"language", settings.find("language")->as_string()}};
  };
  return op;
}

TEST(CrashSteps, SavingSettings) { expect_no_failures(saving_settings()); }

TEST(CrashSteps, GeminiApiKeys) { expect_no_failures(gemini_keys()); }

}  // namespace
}  // namespace quillet
