// The program cut at every durable step of its journaled changes, as a power cut
// would leave the disk, then started again on the same profile: what it promises
// (nothing torn or lost, the catalog and the files agree, nothing left that blocks
// the next change) holds at each cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/automation_jobs/preparation.h"
#include "automation_secrets/secrets_store.h"
#include "connectors/package_fixture.h"
#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/ims_props/asset_markers.h"
#include "delivery/delivery_results/receipt_application.h"
#include "delivery/delivery_results/receipt_store.h"
#include "delivery/delivery_runs/destination_run_owner.h"
#include "delivery/delivery_runs/run_ends.h"
#include "lib/file_io.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "models/catalog/asset.h"
#include "models/catalog/status_definition.h"
#include "models/automation/runner_records.h"
#include "models/destination/delivery_results.h"
#include "profile/data_root.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/crash_cuts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::crash::CutReport;
using test::crash::expect;
using test::crash::Operation;
using test::crash::Program;
using test::crash::State;
using test::crash::Step;

using test::crash::expect_whole_in_every_mode;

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
    // The vault holds a secret for each listed key and no other. A failed vault
    // write after a key's row went leaves its secret for the next start to drop.
    auto vault = automation_secrets::load_gemini_key_vault(automation_secrets::secret_store(p.services()));
    expect(vault.ok(), "the vault does not read: " + (vault ? std::string() : vault.error()));
    const auto keys = listed_keys(p);
    expect(vault->keys.size() == keys.size() || (test::crash::right_after_a_fault() && vault->keys.size() > keys.size()),
           "the vault holds " + std::to_string(vault->keys.size()) + " secrets for " + std::to_string(keys.size()) +
               " keys");
  };
  // The vault's own steps answer automationSecretWrite, the atomic write's error
  // after it; its folder's flush after the rename is best effort, and the rows'
  // commits answer with the catalog's text.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    if (step.op == "flush_folder") return std::nullopt;
    if (step.op == "commit") return "";
    return "quillet:automationSecretWrite|";
  });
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
  const CutReport report = test::crash::break_at_steps(op, test::crash::Mode::cut, test::crash::Steps::every);
  EXPECT_EQ(report.steps, 4u);
  EXPECT_EQ(report.cuts, 5u);  // and once past the last step
  // Cut before the folder flush: the rename is undone (old content). Cut before the
  // last flush: the new entry is there with its data never flushed.
  ASSERT_EQ(report.failures.size(), 1u) << test::crash::join(report.failures, "\n");
  EXPECT_NE(report.failures[0].find("cut at step 4 of 4 (flush_file"), std::string::npos) << report.failures[0];
  EXPECT_NE(report.failures[0].find("placed: 0:"), std::string::npos) << report.failures[0];
}

// A journal's folder is made, or removed, and then a marker elsewhere says so. The
// folder's own step is on the disk only once the folder holding it is flushed: at a
// cut before that flush the harness must lose the new folder with all it holds and
// bring the removed tree back whole, each file as last flushed, or it passes writers
// that leave a marker beside a journal that never reached the disk, or that returns.
TEST(CrashSteps, TheHarnessUndoesFoldersMadeAndTreesRemovedWhoseParentWasNotFlushed) {
  constexpr Durability J = Durability::journal;
  auto journals = [](const fs::path& root) { return root / "journals"; };
  auto tree = [&](const fs::path& root) { return journals(root) / "txn"; };
  auto marker = [](const fs::path& root) { return root / "other" / "done"; };
  // Each entry under the tree with its kind, and a file's bytes or a link's target.
  auto listing = [](const fs::path& at) -> std::string {
    if (!fs::exists(fs::symlink_status(at))) return "missing";
    std::vector<std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(at)) {
      const std::string name = e.path().lexically_relative(at).string();
      if (e.is_symlink())
        entries.push_back(name + " -> " + fs::read_symlink(e.path()).string());
      else if (e.is_directory())
        entries.push_back(name + "/");
      else
        entries.push_back(name + ": " + test::read_text(e.path()));
    }
    std::sort(entries.begin(), entries.end());
    return test::crash::join(entries, ", ");
  };
  struct Case {
    const char* name;
    bool removes;         // the tree is there before and goes; else it is made
    bool parent_flushed;  // the writer flushes the folder holding it before the marker
    std::size_t steps;
    std::size_t failing;  // the one cut that finds the marker beside the wrong tree; 0: none
  };
  const std::vector<Case> cases = {
      {"a folder made, its parent never flushed", false, false, 8, 8},
      {"a folder made, its parent flushed", false, true, 9, 0},
      {"a tree removed, its parent never flushed", true, false, 6, 6},
      {"a tree removed, its parent flushed", true, true, 7, 0},
  };
  for (const Case& c : cases) {
    Operation op;
    op.name = c.name;
    op.crash_model = "power loss (through the seam)";
    op.prepare = [&](Program&, const fs::path& root) {
      fs::create_directories(journals(root));
      fs::create_directories(marker(root).parent_path());
      if (!c.removes) return;
      fs::create_directories(tree(root) / "sub");
      test::write_text(tree(root) / "journal", "old");
      test::write_text(tree(root) / "sub" / "part", "p");
      fs::create_symlink("../journal", tree(root) / "sub" / "link");
    };
    op.run = [&](Program& p, const fs::path& root) {
      FileIo& io = p.services().file_io();
      if (c.removes) {
        // New bytes that never reach the disk: the tree comes back with the old ones.
        expect(io.write_file(tree(root) / "journal", "new", 0644, J) == 0, "write failed");
        expect(io.remove_tree(tree(root), J) == 0, "removal failed");
      } else {
        expect(io.create_new_folder(tree(root), 0755, J) == 0, "folder not made");
        expect(io.write_file(tree(root) / "journal", "j", 0644, J) == 0 &&
                   io.flush_file(tree(root) / "journal", J) == 0 && io.flush_folder(tree(root), J) == 0,
               "journal not written");
      }
      if (c.parent_flushed) expect(io.flush_folder(journals(root), J) == 0, "folder flush failed");
      expect(io.write_file(marker(root), "1", 0644, J) == 0 && io.flush_file(marker(root), J) == 0 &&
                 io.flush_folder(marker(root).parent_path(), J) == 0,
             "marker not written");
      // A step after the marker is on the disk, to cut at.
      expect(io.flush_folder(marker(root).parent_path(), J) == 0, "folder flush failed");
    };
    op.observe = [&](Program&, const fs::path& root) {
      return State{{"tree", listing(tree(root))}, {"marker", test::crash::file_digest(marker(root))}};
    };
    op.check = [&](Program&, const fs::path& root) {
      if (!fs::exists(marker(root))) return;
      expect(listing(tree(root)) == (c.removes ? "missing" : "journal: j"),
             "the marker stands beside the tree " + listing(tree(root)));
    };
    // The writer is the harness's own: nothing to do again.
    op.again = [](Program&, const fs::path&) {};
    const CutReport report = test::crash::break_at_steps(op, test::crash::Mode::cut, test::crash::Steps::every);
    EXPECT_EQ(report.steps, c.steps) << c.name;
    if (c.failing == 0) {
      EXPECT_TRUE(report.failures.empty()) << test::crash::join(report.failures, "\n");
      continue;
    }
    EXPECT_EQ(report.failures.size(), 1u) << test::crash::join(report.failures, "\n");
    if (report.failures.size() != 1) continue;
    const std::string at = "cut at step " + std::to_string(c.failing) + " of " + std::to_string(c.steps);
    EXPECT_NE(report.failures[0].find(at), std::string::npos) << report.failures[0];
    EXPECT_NE(report.failures[0].find("the marker stands beside"), std::string::npos) << report.failures[0];
  }
}

// A writer that writes its file in place and takes no failure for one empties it on
// a full disk; one that fails without saying why leaves the user nothing to act on,
// and one that fails without its coded error leaves the front end none to show.
// The failure modes must see all three, and pass the writer that does none.
TEST(CrashSteps, TheHarnessFindsWritersThatAFailingDiskBreaks) {
  auto place = [](const fs::path& root) { return root / "placed.txt"; };
  // Through a temporary file, failing with `code`, "the save failed" and the
  // system's text when `named`.
  auto replacing = [&](bool named, std::string code = "") {
    return [&place, named, code](Program& p, const fs::path& root) {
      FileIo& io = p.services().file_io();
      const fs::path temp = root / "placed.tmp";
      for (int err : {io.write_file(temp, "new", 0644, Durability::journal), io.flush_file(temp, Durability::journal),
                      io.rename(temp, place(root), Durability::journal),
                      io.flush_folder(root, Durability::journal)})
        if (err != 0)
          throw test::crash::Failure(code + (named ? "the save failed: " + std::string(std::strerror(err))
                                                   : std::string("the save failed")));
    };
  };
  struct Case {
    const char* name;
    std::function<void(Program&, const fs::path&)> run;
    std::vector<std::string> found;  // what each failure of the two failing steps says
    std::string code = {};           // the coded error its failure must give; empty: none
    std::string each = {};           // what the failure at every step says, at once and before the restart
  };
  const Case cases[] = {
      {"in place, failures ignored",
       [&](Program& p, const fs::path& root) {
         FileIo& io = p.services().file_io();
         (void)io.write_file(place(root), "new", 0644, Durability::journal);
         (void)io.flush_file(place(root), Durability::journal);
       },
       // The emptied file, seen at once and after a restart; a failed flush of
       // what was written costs nothing here.
       {"from step 1 of 2 (write", "in the same process: it reported success, and yet", "placed: 0:",
        "from step 1 of 2 (write", "after a restart: neither as before nor as after", "placed: 0:"}},
      {"failing without the cause", replacing(false), {}, "", "its failure does not name the cause: the save failed"},
      {"failing with the cause", replacing(true), {}},
      {"failing with the cause, not its code", replacing(true), {}, "quillet:settingsWrite|",
       "its failure does not give quillet:settingsWrite|: the save failed"},
      {"failing with the cause and its code", replacing(true, "quillet:settingsWrite|"), {}, "quillet:settingsWrite|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op;
    op.name = c.name;
    op.crash_model = "a full disk (through the seam)";
    op.prepare = [&](Program& p, const fs::path& root) {
      FileIo& io = p.services().file_io();
      expect(io.write_file(place(root), "old", 0644, Durability::journal) == 0 &&
                 io.flush_file(place(root), Durability::journal) == 0,
             "no fixture file");
    };
    op.run = c.run;
    op.observe = [&](Program&, const fs::path& root) {
      return State{{"placed", test::crash::file_digest(place(root))}};
    };
    if (!c.code.empty())
      op.fault_code = test::crash::first_answered([&](const Step&) -> std::optional<std::string> { return c.code; });
    const CutReport report = test::crash::break_at_steps(op, test::crash::Mode::no_space, test::crash::Steps::every);
    const std::string all = test::crash::join(report.failures, "\n");
    if (!c.each.empty()) {
      EXPECT_EQ(report.failures.size(), 8u) << all;
      for (const std::string& f : report.failures) EXPECT_NE(f.find(c.each), std::string::npos) << f;
      continue;
    }
    ASSERT_EQ(report.failures.size(), c.found.size() / 3) << all;
    for (std::size_t i = 0; i < report.failures.size(); ++i)
      for (std::size_t j = 0; j < 3; ++j)
        EXPECT_NE(report.failures[i].find(c.found[3 * i + j]), std::string::npos) << report.failures[i];
  }
}

// Writers that run side by side (a batch's sidecars) take their steps in whatever
// order their threads come, run by run: the code a failing disk must give is that
// of the writer that met the fault in that run, whichever went first in the
// unbroken one. Two writers here take turns going first from one run to the next.
TEST(CrashSteps, TheHarnessAsksForTheCodeOfTheWriterThatMetTheFaultInThatRun) {
  constexpr Durability J = Durability::journal;
  const test::TempDir runs;  // counts the runs, outside the copies the harness makes
  auto placed = [](const fs::path& root, const std::string& writer) { return root / writer / "placed.txt"; };
  Operation op;
  op.name = "two writers taking turns";
  op.crash_model = "a full disk (through the seam)";
  op.prepare = [&](Program&, const fs::path& root) {
    for (const char* writer : {"a", "b"}) {
      fs::create_directories(root / writer);
      test::write_text(placed(root, writer), "old");
    }
  };
  op.run = [&](Program& p, const fs::path& root) {
    // Each run is in a child process of its own: the count is kept in a file.
    const fs::path count = runs / "count";
    const int n = fs::exists(count) ? std::stoi(test::read_text(count)) : 0;
    test::write_text(count, std::to_string(n + 1));
    const std::vector<std::string> order = n % 2 == 0 ? std::vector<std::string>{"a", "b"}
                                                       : std::vector<std::string>{"b", "a"};
    FileIo& io = p.services().file_io();
    for (const std::string& writer : order) {
      const fs::path temp = root / writer / "placed.tmp";
      for (int err : {io.write_file(temp, "new", 0644, J), io.flush_file(temp, J),
                      io.rename(temp, placed(root, writer), J), io.flush_folder(root / writer, J)})
        if (err != 0) throw test::crash::Failure("quillet:" + writer + "|" + writer + ": " + std::strerror(err));
    }
  };
  op.observe = [&](Program&, const fs::path& root) {
    return State{{"a", test::crash::file_digest(placed(root, "a"))}, {"b", test::crash::file_digest(placed(root, "b"))}};
  };
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    const fs::path folder = step.op == "flush_folder" ? step.path : step.path.parent_path();
    return "quillet:" + folder.filename().string() + "|";
  });
  const CutReport report = test::crash::break_at_steps(op, test::crash::Mode::no_space, test::crash::Steps::every);
  EXPECT_EQ(report.steps, 8u);
  EXPECT_EQ(report.cuts, 8u);
  EXPECT_TRUE(report.failures.empty()) << test::crash::join(report.failures, "\n");
}

// A start-up recovery that removes its journal before the work it finishes is on the
// disk loses that work to a power cut at the end of the start, which only a cut of
// the recovery itself can show; with the work flushed first, nothing is lost.
TEST(CrashSteps, TheHarnessFindsARecoveryThatRemovesItsJournalTooEarly) {
  auto place = [](const fs::path& root) { return root / "placed.txt"; };
  auto intent = [](const fs::path& root) { return root / "journal" / "intent"; };
  // Writes the new content into place; flushes its folder only when `flushed`.
  auto apply = [&](FileIo& io, const fs::path& root, bool flushed) {
    const fs::path temp = root / "placed.tmp";
    expect(io.write_file(temp, "new", 0644, Durability::journal) == 0 &&
               io.flush_file(temp, Durability::journal) == 0 &&
               io.rename(temp, place(root), Durability::journal) == 0 &&
               (!flushed || io.flush_folder(root, Durability::journal) == 0),
           "the content could not be placed");
  };
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "the work flushed before the journal goes" : "the journal removed first");
    Operation op;
    op.name = "a journaled replacement";
    op.crash_model = "power loss (through the seam); process death for the commit mark";
    op.prepare = [&](Program& p, const fs::path& root) {
      FileIo& io = p.services().file_io();
      fs::create_directories(root / "journal");
      expect(io.write_file(place(root), "old", 0644, Durability::journal) == 0 &&
                 io.flush_file(place(root), Durability::journal) == 0,
             "no fixture file");
    };
    // The intent, durable; the commit mark, outside the seam as a catalog's commit
    // is; the work; the intent gone.
    op.run = [&](Program& p, const fs::path& root) {
      FileIo& io = p.services().file_io();
      const fs::path temp = root / "journal" / "intent.tmp";
      expect(io.write_file(temp, "new", 0644, Durability::journal) == 0 &&
                 io.flush_file(temp, Durability::journal) == 0 &&
                 io.rename(temp, intent(root), Durability::journal) == 0 &&
                 io.flush_folder(root / "journal", Durability::journal) == 0,
             "the intent could not be written");
      std::ofstream(root / "committed") << "yes";
      apply(io, root, true);
      expect(io.remove(intent(root), Durability::journal) == 0 &&
                 io.flush_folder(root / "journal", Durability::journal) == 0,
             "the intent could not be removed");
    };
    // A committed intent is finished, an uncommitted one dropped.
    op.at_start = [&, flushed](Program& p, const fs::path& root) {
      if (!fs::exists(intent(root))) return;
      FileIo& io = p.services().file_io();
      if (fs::exists(root / "committed")) apply(io, root, flushed);
      expect(io.remove(intent(root), Durability::journal) == 0 &&
                 io.flush_folder(root / "journal", Durability::journal) == 0,
             "the intent could not be removed");
    };
    op.observe = [&](Program&, const fs::path& root) {
      return State{{"placed", test::crash::file_digest(place(root))}};
    };
    op.check = [&](Program&, const fs::path& root) {
      expect(!fs::exists(root / "committed") || test::read_file(place(root)) == "new",
             "committed, and yet the old content is in place");
    };
    const CutReport report = test::crash::break_at_steps(op, test::crash::Mode::recovery_cut);
    const std::string all = test::crash::join(report.failures, "\n");
    EXPECT_GT(report.cuts, 0u);
    if (flushed) {
      EXPECT_TRUE(report.failures.empty()) << all;
      continue;
    }
    ASSERT_FALSE(report.failures.empty());
    for (const std::string& f : report.failures) {
      EXPECT_NE(f.find("its recovery cut at the end"), std::string::npos) << f;
      EXPECT_NE(f.find("committed, and yet the old content is in place"), std::string::npos) << f;
    }
  }
}

// ---- Settings -----------------------------------------------------------------------

// settings.json written: its folder made answers settingsDirectory, the file's own
// steps settingsWrite; the folder's flush after the rename is best effort, and the
// status definitions' commit answers with the catalog's text.
std::optional<std::string> settings_file_code(const Step& step) {
  if (step.op == "flush_folder") return std::nullopt;
  if (step.op == "create_folders") return "quillet:settingsDirectory|";
  if (step.path.filename().string().starts_with("settings.json")) return "quillet:settingsWrite|";
  return "";
}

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
  op.fault_code = test::crash::first_answered(settings_file_code);
  return op;
}


// A bundle exported by another program whose settings differ in every group the
// import writes: settings.json (trademark words, stop lists, import preferences)
// and the catalog (status definitions).
void export_other_settings(const fs::path& other_root, const fs::path& bundle) {
  Program other(other_root);
  json::Value settings = other.value("load_settings");
  *settings.find("trademarkWords") = json::parse_json_value(R"(["Acmecorp","Globex"])").value();
  *settings.find("stopLists") =
      json::parse_json_value(R"([{"id":"crash-stop","name":"Crash stop","words":["blurry","noisy"]}])").value();
  *settings.find("importMergeMode") = json::Value(std::string("appendEnd"));
  other.call("save_settings", R"({"settingsValue":)" + json::write_compact(settings) + "}");
  models::StatusDefinition status;
  status.name = "crash_review";
  status.title = "Crash review";
  status.icon = "flag";
  status.color = "#112233";
  other.call("save_status_definition", R"({"definition":)" + json::to_json(status) + "}");
  other.call("export_settings_bundle_to_file",
             R"({"request":{"statuses":true,"stocks":false,"metadataSets":false,"ruleSettings":false,)"
             R"("csvExportProfiles":false,"trademarkWords":true,"stopLists":true,"appPrefs":true},"path":")" +
                 bundle.string() + R"("})");
}

// The member `key` of an object reply; a Failure naming it when absent.
const json::Value& member_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  if (!found) throw test::crash::Failure("no " + std::string(key) + " in " + json::write_compact(v));
  return *found;
}

fs::path settings_bundle(const fs::path& root) { return root / "other-settings.json"; }

std::string names_of(const json::Value& list, std::string_view key) {
  std::vector<std::string> names;
  for (const auto& row : list.as_array()) names.push_back(key.empty() ? row.as_string() : member_of(row, key).as_string());
  return test::crash::join(names, ",");
}

// The built-in list is long: its length and its last words tell the lists apart.
std::string word_list(const json::Value& words) {
  const auto& list = words.as_array();
  std::vector<std::string> last;
  for (std::size_t i = list.size() > 3 ? list.size() - 3 : 0; i < list.size(); ++i) last.push_back(list[i].as_string());
  return std::to_string(list.size()) + " words ending " + test::crash::join(last, ",") + " (hash " +
         std::to_string(std::hash<std::string>{}(names_of(words, ""))) + ")";
}

Operation saving_and_importing_settings() {
  Operation op;
  op.name = "saving settings and importing a settings bundle";
  op.crash_model = "power loss for settings.json (through the seam); process death for the status definitions "
                   "(SQLite)";
  op.prepare = [](Program& p, const fs::path& root) {
    export_other_settings(root / "other", settings_bundle(root));
    fs::remove_all(root / "other");
    p.call("load_settings");
  };
  op.run = [](Program& p, const fs::path& root) {
    json::Value settings = p.value("load_settings");
    *settings.find("language") = json::Value(std::string("ru"));
    p.call("save_settings", R"({"settingsValue":)" + json::write_compact(settings) + "}");
    p.call("import_native_settings_bundle", R"({"request":{"path":")" + settings_bundle(root).string() + R"("}})");
  };
  // One key per group: a cut between the save and the import, or inside either,
  // leaves each group as it was or as the import made it.
  op.observe = [](Program& p, const fs::path&) {
    const json::Value settings = p.value("load_settings");
    std::vector<std::string> statuses;
    const json::Value definitions = p.value("get_status_definitions");
    for (const auto& row : definitions.as_array())
      if (member_of(row, "name").as_string() == "crash_review")
        statuses.push_back(member_of(row, "title").as_string() + " " + member_of(row, "color").as_string());
    return State{{"language", member_of(settings, "language").as_string()},
                 {"trademark words", word_list(member_of(settings, "trademarkWords"))},
                 {"stop lists", names_of(member_of(settings, "stopLists"), "name")},
                 {"import preferences", json::write_compact(member_of(settings, "importMergeMode"))},
                 {"status crash_review", test::crash::join(statuses, ",")}};
  };
  op.fault_code = test::crash::first_answered(settings_file_code);
  return op;
}

// ---- Connectors -------------------------------------------------------------------

constexpr const char* kCrashConnector = "crash-demo";

fs::path connector_package(const fs::path& root, const std::string& version) {
  return root / ("crash-demo-" + version + ".zip");
}

void install_connector(Program& p, const fs::path& zip) {
  p.call("install_automation_connector", R"({"request":{"packagePath":")" + zip.string() + R"("}})");
}

// The connector's entry of the listing (null when it has none).
json::Value connector_entry(Program& p) {
  const json::Value listing = p.value("list_automation_connectors");
  for (const auto& c : listing.find("connectors")->as_array())
    if (c.find("id")->as_string() == kCrashConnector) return c;
  return json::Value();
}

Operation connector_versions() {
  Operation op;
  op.name = "installing and activating a connector version, then rolling back";
  op.crash_model = "power loss for the version folders and registry.json (through the seam)";
  op.prepare = [](Program& p, const fs::path& root) {
    connectors::test::write_zips({connectors::test::package_archive(connector_package(root, "1.0.0"), kCrashConnector,
                                                                    "1.0.0"),
                                  connectors::test::package_archive(
                                      connector_package(root, "2.0.0"), kCrashConnector, "2.0.0",
                                      {{"main.mjs", "export default async () => 2;\n"},
                                       {"lib/util.mjs", "export const x = 3;\n"},
                                       {"lib/more.mjs", "export const y = 4;\n"}})});
    install_connector(p, connector_package(root, "1.0.0"));
  };
  op.run = [](Program& p, const fs::path& root) {
    install_connector(p, connector_package(root, "2.0.0"));
    p.call("activate_automation_connector", R"({"connectorId":"crash-demo","version":"2.0.0"})");
    p.call("rollback_automation_connector", R"({"connectorId":"crash-demo"})");
  };
  // Each version is there whole, or not at all; a version installed before is never lost.
  op.observe = [](Program& p, const fs::path&) {
    State state{{"version 1.0.0", "absent"}, {"version 2.0.0", "absent"}};
    const json::Value entry = connector_entry(p);
    if (entry.is_null()) return state;
    for (const auto& v : entry.find("versions")->as_array())
      state["version " + v.find("version")->as_string()] =
          v.find("integrityValid")->as_bool() ? "installed " + v.find("archiveSha256")->as_string() : "torn";
    return state;
  };
  op.check = [](Program& p, const fs::path&) {
    const json::Value entry = connector_entry(p);
    expect(!entry.is_null(), "the connector is gone");
    const json::Value* active = entry.find("activeVersion");
    expect(active && active->is_string(), "no version is active: " + json::write_compact(entry));
    bool usable = false;
    for (const auto& v : entry.find("versions")->as_array())
      if (v.find("version")->as_string() == active->as_string())
        usable = v.find("integrityValid")->as_bool() && v.find("usable")->as_bool();
    expect(usable, "the registry names " + active->as_string() + ", which is not installed whole: " +
                       json::write_compact(entry));
  };
  // A version unpacked into its temporary folder and renamed into place answers
  // connectorInstall; the connectors folder made and the registry written answer
  // connectorRegistry. A folder's flush after a rename into place is best effort.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    if (step.path.string().find("/.installing-") != std::string::npos) return "quillet:connectorInstall|";
    if (step.op == "flush_folder") return std::nullopt;
    if (step.path.filename() == "versions" || step.path.parent_path().filename() == "versions")
      return "quillet:connectorInstall|";
    if ((step.op == "create_folders" && step.path.filename() == "connectors") ||
        step.path.filename().string().starts_with("registry."))
      return "quillet:connectorRegistry|";
    return "";
  });
  return op;
}

// ---- Delivery results ---------------------------------------------------------------

constexpr const char* kCrashJob = "0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a";
constexpr std::pair<const char*, const char*> kDeliveredAssets[] = {
    {"11111111-1111-4111-8111-111111111111", "a.jpg"},
    {"22222222-2222-4222-8222-222222222222", "b.jpg"},
    {"33333333-3333-4333-8333-333333333333", "c.jpg"},
};

models::Asset delivered_asset(const fs::path& root, const std::string& id, const std::string& name) {
  const fs::path media = root / "media";
  models::Asset a;
  a.id = id;
  a.root_folder = media.string();
  a.parent_folder = media.string();
  a.file_name = name;
  a.full_path = (media / name).string();
  a.asset_type = models::AssetType::Image;
  a.file_size = 5;
  a.created_at_utc = a.modified_at_utc = a.indexed_at_utc = "2026-01-01T00:00:00Z";
  a.basename_key = basename_key_of_str(a.full_path);
  return a;
}

models::ResultItem delivered_item(const std::string& asset, const std::string& state, const std::string& remote_id) {
  return models::ResultItem{asset, state, {}, {}, models::ResultRemote{remote_id, std::nullopt, std::nullopt, "verified"}};
}

models::DestinationJob stored_delivery_job(Program& p) {
  auto job = db::load_destination_job(p.services().catalog(), kCrashJob);
  expect(job.ok() && job->has_value(), "the delivery job is gone");
  return **job;
}

Operation delivery_result() {
  Operation op;
  op.name = "a delivery result with receipts and markers for 3 assets";
  op.crash_model = "power loss for the receipts, their pending marker and the sidecars (through the seam); process "
                   "death for the job, its items and the markers (SQLite)";
  op.prepare = [](Program& p, const fs::path& root) {
    std::vector<models::Asset> assets;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [id, name] : kDeliveredAssets) {
      test::write_text(root / "media" / name, std::string("bytes of ") + name);
      assets.push_back(delivered_asset(root, id, name));
      items.emplace_back(id, "uploading");
    }
    models::DestinationJob job = db::testing::destination_job(kCrashJob, items);
    job.state = "running";
    expect(db::save_asset(p.services().catalog(), assets).ok(), "the assets could not be stored");
    expect(db::insert_destination_job_row(p.services().catalog(), job).ok(), "the job could not be stored");
    const fs::path run = root / "run";
    expect(db::set_destination_job_paths(p.services().catalog(), kCrashJob, (run / "run.json").string(),
                                         (run / "result.json").string(), (run / "diag").string())
               .ok(),
           "the job's paths could not be stored");
  };
  // Through the run owner, as the runner drives it: the connector commits each asset
  // during the run, and the run's end replays what is unapplied and applies the
  // result. Run again after a cut, the commits find their receipts and the result
  // applies once more. What the connector is answered and what the job's row ends
  // with are the run's errors.
  op.run = [](Program& p, const fs::path& root) {
    Services& s = p.services();
    const fs::path run = root / "run";
    auto owner = delivery::delivery_runs::destination_run_owner(s, kCrashJob, std::nullopt, run / "run.json");
    // A start the disk refuses fails the job, as the runner's start does.
    auto started = [&](const Status& step, const char* what) {
      if (step.ok()) return;
      delivery::delivery_runs::fail_destination_start(s, kCrashJob, "running", step.error(), true);
      throw test::crash::Failure(std::string("the job could not be ") + what + ": " + step.error());
    };
    started(owner->claim(), "claimed");
    started(owner->mark_running(), "marked running");
    std::vector<std::string> errors;
    const char* remote[] = {"remote-a", "remote-b", "remote-c"};
    for (std::size_t i = 0; i < 3; ++i) {
      const json::Value item =
          json::parse_json_value(json::to_json(delivered_item(kDeliveredAssets[i].first, "uploaded", remote[i])))
              .value();
      if (auto committed = owner->commit_item(item); !committed)
        errors.push_back(std::string("the commit of ") + kDeliveredAssets[i].second + " failed: " + committed.error());
    }
    // The connector's result, written as the run ends, reports the first upload
    // only; the receipts carry the other two. The connector writes it, outside the
    // program's seam.
    const models::DestinationJob job = stored_delivery_job(p);
    models::ResultDocument doc{std::string(models::kResultDocumentSchema), 2, job.id, job.destination_id,
                               job.account_id, job.operation, "partially_completed", std::nullopt,
                               {delivered_item(kDeliveredAssets[0].first, "uploaded", "remote-a"),
                                models::ResultItem{kDeliveredAssets[1].first, "upload_failed", {}, {}, std::nullopt},
                                models::ResultItem{kDeliveredAssets[2].first, "upload_failed", {}, {}, std::nullopt}}};
    test::write_text(run / "result.json", json::to_json(doc));
    AutomationRunnerStatus status;
    status.state = "result_pending";
    owner->finish(status);
    const models::DestinationJob ended = stored_delivery_job(p);
    if (ended.state == "failed") errors.push_back("the job failed: " + ended.error.value_or("(no error)"));
    expect(errors.empty(), test::crash::join(errors, "; "));
  };
  // Per asset: its item's state and remote id, its markers in the catalog and in its
  // sidecar. The markers' times are the clock's: only their names. Right after a
  // failing disk, an asset whose receipt waits unapplied under the pending marker is
  // the next start's to bring in from that receipt.
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    const models::DestinationJob job = stored_delivery_job(p);
    std::set<std::string> waiting;
    const fs::path receipts_dir =
        delivery::delivery_results::destination_receipts_dir(p.services().profile(), kCrashJob).value();
    if (test::crash::right_after_a_fault() &&
        fs::exists(receipts_dir / std::string(delivery::delivery_results::kPendingReceiptsMarker)))
      if (auto receipts = delivery::delivery_results::list_job_receipts(p.services().profile(), job))
        for (const auto& [path, receipt] : *receipts)
          if (!receipt.applied) waiting.insert(receipt.result.items.front().asset_id);
    for (const auto& [id, name] : kDeliveredAssets) {
      std::string item = "no item";
      for (const auto& i : job.items)
        if (i.asset_id == id) item = i.state + " " + i.remote_asset_id.value_or("-");
      std::vector<std::string> markers;
      auto listed = db::list_asset_ims_markers(p.services().catalog(), id);
      expect(listed.ok(), "the markers do not read");
      for (const auto& m : *listed) markers.push_back(m.name + "@" + m.subject.value_or(""));
      std::vector<std::string> sidecar;
      if (auto doc = sidecars::quillet_sidecar::load_quillet_sidecar_document(
              sidecars::quillet_sidecar::quillet_sidecar_path(delivered_asset(root, id, name))))
        for (const auto& m : doc->markers) sidecar.push_back(m.name);
      const std::string seen =
          item + " markers " + test::crash::join(markers, ",") + " sidecar " + test::crash::join(sidecar, ",");
      state[std::string("asset ") + name] = waiting.contains(id) ? test::crash::noted_to_catch_up(seen) : seen;
    }
    return state;
  };
  // Each stored receipt agrees with the catalog: applied, and its item holds the
  // receipt's state. The pending marker is gone once every receipt is applied, and
  // the job's run has ended. Right after a failing disk, a receipt left unapplied
  // under its pending marker and a sidecar noted for republishing are the next
  // start's to catch up.
  op.check = [](Program& p, const fs::path& root) {
    Services& s = p.services();
    auto ended = [&] {
      const std::string state = stored_delivery_job(p).state;
      return state != "starting" && state != "running" && state != "cancelling" && state != "result_pending";
    };
    // An end the failing disk kept from the job's row lands once the disk works
    // again, in its own time.
    if (test::crash::right_after_a_fault()) test::wait_until(ended, std::chrono::seconds(10));
    const models::DestinationJob job = stored_delivery_job(p);
    expect(ended(), "the job is left " + job.state);
    const fs::path pending = delivery::delivery_results::destination_receipts_dir(s.profile(), kCrashJob).value() /
                             std::string(delivery::delivery_results::kPendingReceiptsMarker);
    auto receipts = delivery::delivery_results::list_job_receipts(s.profile(), job);
    expect(receipts.ok(), "the receipts do not read: " + (receipts ? std::string() : receipts.error()));
    bool unapplied = false;
    for (const auto& [path, receipt] : *receipts) {
      const models::ResultItem& committed = receipt.result.items.front();
      if (!receipt.applied && test::crash::right_after_a_fault() && fs::exists(pending)) {
        unapplied = true;
        continue;
      }
      expect(receipt.applied, "the receipt of " + committed.asset_id + " is still unapplied");
      std::string item_state = "no item";
      for (const auto& i : job.items)
        if (i.asset_id == committed.asset_id) item_state = i.state;
      expect(item_state == committed.state,
             "the item of " + committed.asset_id + " is " + item_state + ", its receipt " + committed.state);
    }
    // The sidecar of each asset holds the markers the catalog holds.
    for (const auto& [id, name] : kDeliveredAssets) {
      std::vector<std::string> catalog, sidecar;
      auto listed = db::list_asset_ims_markers(s.catalog(), id);
      expect(listed.ok(), "the markers do not read");
      for (const auto& m : *listed) catalog.push_back(m.name);
      if (auto doc = sidecars::quillet_sidecar::load_quillet_sidecar_document(
              sidecars::quillet_sidecar::quillet_sidecar_path(delivered_asset(root, id, name))))
        for (const auto& m : doc->markers) sidecar.push_back(m.name);
      std::sort(catalog.begin(), catalog.end());
      std::sort(sidecar.begin(), sidecar.end());
      expect(catalog == sidecar || (test::crash::right_after_a_fault() && test::crash::noted_for_republish(p, id)),
             std::string("the catalog holds the markers ") + test::crash::join(catalog, ",") + " of " + name +
                 ", its sidecar " + test::crash::join(sidecar, ","));
    }
    expect(unapplied || !fs::exists(pending) || test::crash::right_after_a_fault(),
           "the pending marker is left with every receipt applied");
  };
  // A failing disk in the receipts' own steps gives the receipts' errors: the folder
  // made and the marker removed answer destinationRunWrite, the marker and a receipt
  // written the atomic write's error. Elsewhere (the catalog, the sidecars) the
  // failure need only name the cause.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    const std::string receipts = "/" + std::string(kCrashJob) + "/receipts";
    const bool on_folder = step.op == "create_folders" || step.op == "flush_folder";
    if (!(on_folder ? step.path : step.path.parent_path()).string().ends_with(receipts)) return "";
    if (step.op == "create_folders") return "quillet:destinationRunWrite|";
    // The folder's flush after a file's rename is best effort.
    if (step.op == "flush_folder") return std::nullopt;
    if (step.op == "remove" && step.path.filename().native() == delivery::delivery_results::kPendingReceiptsMarker)
      return "quillet:destinationRunWrite|";
    return "quillet:settingsWrite|";
  });
  return op;
}

// ---- Preparing a metadata job ------------------------------------------------------

std::string quoted_text(std::string_view text) { return json::write_compact(json::Value(text)); }

// A job made for one photo and prepared on its own thread, its end waited for. Cut
// anywhere, the restarted program holds no job that reads ready without the
// manifest its start reads, and none left preparing: what the cut stopped is
// failed by the start-up repair.
Operation preparing_a_job() {
  Operation op;
  op.name = "preparing a metadata job";
  op.crash_model = "power loss for the proxy and the manifest (through the seam); process death for the catalog "
                   "rows and ExifTool";
  op.prepare = [](Program& p, const fs::path& root) {
    const fs::path media = root / "media";
    fs::create_directories(media);
    const Status saved = media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), media / "sea.jpg", 85);
    expect(saved.ok(), "the photo could not be made");
    p.call("index_folder", R"({"rootFolder":)" + quoted_text(media.string()) + R"(,"workspaceRoots":[)" +
                               quoted_text(media.string()) + "]}");
  };
  op.run = [](Program& p, const fs::path& root) {
    const json::Value assets =
        p.value("load_catalog_assets", R"({"rootFolders":[)" + quoted_text((root / "media").string()) + "]}");
    expect(assets.as_array().size() == 1, "the photo is not in the catalog");
    const std::string asset = assets.as_array().front().find("id")->as_string();
    const json::Value job = p.value("create_automation_job", R"({"request":{"assetIds":[)" + quoted_text(asset) +
                                                                 R"(],"batchSize":1,"connectorId":"fixture"}})");
    expect(job.find("state")->as_string() == "preparing", "the job is not being prepared");
    // Its end is the slot's release: the job's state may read final before then.
    auto& slot = ai::automation_jobs::preparation_slot(p.services());
    auto ended = [&] {
      auto guard = slot.lock();
      return guard && !slot.running(*guard);
    };
    expect(test::wait_until(ended, std::chrono::seconds(60)), "the preparation did not end");
    const std::string& id = job.find("id")->as_string();
    const json::Value jobs = p.value("list_automation_jobs", R"({"limit":100})");
    for (const json::Value& listed : jobs.as_array())
      if (listed.find("id")->as_string() == id && listed.find("state")->as_string() == "failed")
        throw test::crash::Failure("the preparation failed: " + json::write_compact(listed));
  };
  // The jobs' states come and go with the cut; what holds is checked.
  op.observe = [](Program&, const fs::path&) { return State{}; };
  op.check = [](Program& p, const fs::path&) {
    auto none_preparing = [&] {
      const json::Value listed = p.value("list_automation_jobs", R"({"limit":100})");
      for (const json::Value& job : listed.as_array())
        if (job.find("state")->as_string() == "preparing") return false;
      return true;
    };
    // An end the failing disk kept from the job's row lands once the disk works
    // again, in its own time.
    if (test::crash::right_after_a_fault()) test::wait_until(none_preparing, std::chrono::seconds(10));
    const json::Value jobs = p.value("list_automation_jobs", R"({"limit":100})");
    for (const json::Value& job : jobs.as_array()) {
      const std::string& id = job.find("id")->as_string();
      const std::string& state = job.find("state")->as_string();
      expect(state != "preparing", "job " + id + " is left preparing");
      if (state == "ready" || state == "ready_with_errors")
        expect(fs::is_regular_file(p.services().profile().automation_inputs_dir() / id / "job.json"),
               "job " + id + " reads " + state + " without its manifest");
    }
  };
  // The job's creation answers connectorRegistry when the connectors folder cannot
  // be made. What the preparation writes after the reply, it reports on the job's
  // row; the catalog's commits answer with its text.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    if (step.op == "create_folders" && step.path.filename() == "connectors") return "quillet:connectorRegistry|";
    return "";
  });
  return op;
}

TEST(CrashSteps, PreparingAMetadataJob) { expect_whole_in_every_mode(preparing_a_job()); }

TEST(CrashSteps, SavingSettings) { expect_whole_in_every_mode(saving_settings()); }

TEST(CrashSteps, SavingAndImportingSettings) { expect_whole_in_every_mode(saving_and_importing_settings()); }

TEST(CrashSteps, ConnectorVersions) { expect_whole_in_every_mode(connector_versions()); }

TEST(CrashSteps, DeliveryResult) { expect_whole_in_every_mode(delivery_result()); }


TEST(CrashSteps, GeminiApiKeys) { expect_whole_in_every_mode(gemini_keys()); }

}  // namespace
}  // namespace quillet
