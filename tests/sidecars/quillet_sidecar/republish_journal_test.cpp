// The journal of sidecars a change has still to republish: what each change notes
// and takes out, what a later start finds in the file and republishes from the
// catalog, and what a file it cannot read stands for.

#include "sidecars/quillet_sidecar/republish_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata/commits.h"
#include "models/catalog/sidecar_markers.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

// The tests judge the journal by its file and not by the state in memory, since the file is what a
// later start has to go on.
class RepublishJournalTest : public SidecarFixture {
 protected:
  fs::path file() { return ctx().journal.file; }
  std::vector<RepublishJournalEntry> on_disk() { return journal_on_disk(); }
  // One list per entry, in file order. An entry standing for every asset is shown as "*".
  std::vector<std::vector<std::string>> noted_ids() {
    std::vector<std::vector<std::string>> out;
    for (const RepublishJournalEntry& e : on_disk()) out.push_back(e.all_assets ? std::vector<std::string>{"*"} : e.asset_ids);
    return out;
  }
  // The caller must hold on to the result: a PendingRepublish destroyed before it settles leaves
  // its ids in the journal.
  PendingRepublish note(std::vector<std::string> ids) {
    Result<PendingRepublish> noted = PendingRepublish::note(ctx().journal, std::move(ids));
    EXPECT_TRUE(noted.ok()) << (noted.ok() ? "" : noted.error());
    return std::move(noted).value();
  }
  std::vector<std::string> sidecar_marker_names(const std::string& file_name) {
    std::vector<std::string> names;
    for (const models::QuilletSidecarMarker& m : ok(load_quillet_sidecar_document(media_ / file_name)).markers)
      names.push_back(m.name);
    return names;
  }
  // A marker the catalog holds and the asset's sidecar does not (yet).
  void mark_in_catalog_only(const std::string& id, const std::string& name) {
    ok(db::record_asset_marker(pool(), id, name, {models::MarkerEntry{}}, std::nullopt));
  }
  // A start over the profile as it is on disk: a state of its own, the same files.
  std::string start_republish(Status* status = nullptr) {
    // A fresh state knows of no running change, so entries noted through ctx() are seen only as
    // they stand in the file.
    RepublishJournalState fresh;
    SidecarContext started{pool(), revision_, own_writes_, RepublishJournal{fresh, file(), services().file_io()},
                           services().file_io()};
    std::ostringstream log;
    Status st = republish_pending_sidecars(started, log);
    // With a status pointer the caller judges the result; without one a failure fails the test.
    // The returned log is empty when there was nothing to report.
    if (status) *status = st;
    else EXPECT_TRUE(st.ok()) << st.error();
    return log.str();
  }
};

TEST_F(RepublishJournalTest, EachChangeTakesOutOnlyWhatItNoted) {
  PendingRepublish first = note({kIdB, kIdA, kIdA});
  // Ids are stored sorted and without duplicates: B, A, A becomes A, B.
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdA, kIdB}}));
  {
    // Covered by the change alive on this thread: nothing of its own.
    PendingRepublish inner = note({kIdA});
    EXPECT_EQ(on_disk().size(), 1u);
    // Settling a covered change must not remove the entry, which belongs to the outer change that
    // is still running.
    ok(inner.settle());
    EXPECT_EQ(on_disk().size(), 1u);
  }
  // Only partly covered: an entry of its own.
  PendingRepublish second = note({kIdC, kIdB});
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdA, kIdB}, {kIdB, kIdC}}));

  ok(first.settle());
  // Settling again finds nothing left to take out and must not touch the later entry, although
  // that one also names kIdB.
  ok(first.settle());
  // kIdB stays: the second change has not republished yet.
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdB, kIdC}}));
  ok(second.settle());
  EXPECT_TRUE(on_disk().empty());
  // An empty journal is still a file with a version and an empty list; settling does not delete
  // it.
  EXPECT_EQ(test::read_text(file()), R"({"version":1,"pending":[]})");

  {
    Result<PendingRepublish> all = PendingRepublish::note_all(ctx().journal);
    ASSERT_TRUE(all.ok()) << all.error();
    // Any id is covered while every asset is noted, even one no earlier change has named.
    PendingRepublish covered = note({"any-id"});
    EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{"*"}}));
    ok(all->settle());
    // Settled, it covers nothing more.
    PendingRepublish after = note({"any-id"});
    EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{"any-id"}}));
    ok(after.settle());
  }
  // A change that ends without settling leaves its ids for the next start.
  { PendingRepublish abandoned = note({kIdC}); }
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdC}}));
  // A change without ids adds no entry and settles without error, and the abandoned kIdC above
  // stays noted.
  EXPECT_TRUE(note({}).settle().ok());
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(RepublishJournalTest, WhatDidNotRepublishStaysNoted) {
  PendingRepublish first = note({kIdA, kIdB, kIdC});
  // The ids passed to settle are those whose republish failed. A and B are taken out, and the
  // entry shrinks to C.
  ok(first.settle({kIdC}));
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdC}}));
  {
    // A covered change's failures, and a covered change that ended early, are kept
    // by the change that covers them.
    PendingRepublish outer = note({kIdA, kIdB});
    {
      PendingRepublish failed = note({kIdA});
      ok(failed.settle({kIdA}));
      // Reporting the same failure twice must keep the id once, as the final comparison shows.
      ok(failed.settle({kIdA}));
    }
    { PendingRepublish abandoned = note({kIdB}); }
    // The entry left by `first` and the one of `outer`. The two covered changes added none of
    // their own.
    EXPECT_EQ(on_disk().size(), 2u);
    // The outer change reports no failure itself, yet its whole entry stays: A failed in one
    // covered change, and B belongs to one that ended without settling.
    ok(outer.settle());
  }
  {
    // Every asset noted, one republish failed: that one stays, not every asset.
    Result<PendingRepublish> all = PendingRepublish::note_all(ctx().journal);
    ASSERT_TRUE(all.ok()) << all.error();
    PendingRepublish inner = note({"any-id"});
    ok(inner.settle({"any-id"}));
    // The entry narrows from every asset to the single id that failed, so the next start need not
    // republish everything.
    ok(all->settle());
  }
  EXPECT_EQ(noted_ids(), (std::vector<std::vector<std::string>>{{kIdC}, {kIdA, kIdB}, {"any-id"}}));
}

// A status over assets of which one sidecar cannot be written: the markers are
// stored, that asset reports its error and stays noted until a start writes it.
TEST_F(RepublishJournalTest, AStatusKeepsTheSidecarsItCouldNotWriteNoted) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  // The publisher refuses to overwrite a sidecar of this version and reports it as newer, which
  // gives a write failure for B alone.
  test::write_text(media_ / "b.quillet", "{\"version\":2}");
  const SidecarPublishOutcomes outcomes = ok(add_status_marker(ctx(), {kIdA, kIdB}, "mine", std::nullopt));
  ASSERT_EQ(outcomes.size(), 2u);
  // Outcomes follow the order of the ids passed in, and an asset without an error has succeeded.
  EXPECT_FALSE(outcomes[0].second.has_value());
  EXPECT_EQ(outcomes[1].second.value_or(""), "quillet:profileNewer|" + (media_ / "b.quillet").string());
  // The marker is in the catalog although the sidecar could not be written. That is why the id has
  // to stay noted.
  EXPECT_EQ(ok(db::list_asset_ims_markers(pool(), kIdB)).size(), 1u);
  EXPECT_EQ(noted_ids(), std::vector<std::vector<std::string>>{{kIdB}});

  // With the obstacle gone, a start can create the sidecar from the catalog and clear the entry.
  fs::remove(media_ / "b.quillet");
  EXPECT_EQ(start_republish(), "");
  EXPECT_EQ(sidecar_marker_names("b.quillet"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(RepublishJournalTest, ConcurrentChangesKeepEachOthersIds) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // Sized before any thread starts, with one slot per thread, so the threads can write to it
  // without a lock.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "thread-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // Each note pairs an id unique to the thread and round with one that all threads use. If
        // two threads overwrote each other's journal changes, an entry would be missing or left
        // over at the end.
        Result<PendingRepublish> noted = PendingRepublish::note(ctx().journal, {own + "-" + std::to_string(round), "shared"});
        if (!noted) {
          failures[t] = noted.error();
          return;
        }
        // The last round of each thread is cut off before it settles.
        if (round + 1 == kRounds) {
          // Moving the change into a local ends it unsettled when the thread returns, so its entry
          // must remain.
          PendingRepublish kept = std::move(*noted);
          return;
        }
        // This settles the entry just noted while other threads have entries naming "shared" too;
        // those must stay.
        if (Status st = noted->settle(); !st) failures[t] = st.error();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::vector<std::string> left;
  for (const RepublishJournalEntry& e : on_disk()) {
    ASSERT_EQ(e.asset_ids.size(), 2u);
    // Ids are sorted within an entry, and "shared" comes before "thread-", so the thread's own id
    // is second.
    EXPECT_EQ(e.asset_ids[0], "shared");
    left.push_back(e.asset_ids[1]);
  }
  // The threads finish in no fixed order, so the leftovers are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected;
  // Each of the 8 threads settles 24 of its 25 rounds and leaves round 24, counted from 0. This
  // list is already in text order only because the thread numbers have one digit; with more than
  // ten threads "thread-10" would sort before "thread-2", and it would need sorting too.
  for (int t = 0; t < kThreads; ++t) expected.push_back("thread-" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
  EXPECT_EQ(left, expected);
}

TEST_F(RepublishJournalTest, ChangesStayNotedFromBeforeTheirCommitUntilTheirRepublishHasRun) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // Both sidecars must exist beforehand, because the checks below load them at commit time, before
  // the change has republished anything.
  ok(publish_and_record_quillet_sidecar(ctx(), kIdA));
  ok(publish_and_record_quillet_sidecar(ctx(), kIdB));
  models::CommonMetadata common;
  common.country = "UA";
  models::MetadataSetDraft projection;
  projection.asset_id = kIdA;
  projection.metadata_set = "shutterstock";
  projection.title = {false, "Own set title"};
  struct Case {
    std::string name;
    std::function<Status()> change;
    std::vector<std::string> noted;
    // Tells from the sidecar on disk whether the change has arrived there. It is evaluated twice,
    // and must be false at the commit and true after the change returns.
    std::function<bool()> republished;
  };
  // Reduces the outcomes of several assets to one status, failing with the first error found.
  auto outcomes_ok = [](Result<SidecarPublishOutcomes> r) -> Status {
    if (!r) return r.take_error();
    for (const auto& [id, error] : *r)
      if (error) return fail(*error);
    return ok_status();
  };
  // The cases run in this order on the same two assets and build on each other. The delivery
  // marker expects "upload" to be the only marker on A, so it must come before "mine" is added,
  // and the removal needs the status added before it. The status is added with B before A, while
  // the note lists them sorted.
  const std::vector<Case> cases = {
      {"common metadata", [&] { return save_common_metadata_and_publish(ctx(), kIdA, common); }, {kIdA},
       [&] { return ok(load_quillet_sidecar_document(media_ / "a.quillet")).common.has_value(); }},
      {"switched type", [&] { return save_common_metadata_with_switched_type(ctx(), kIdB, common, true); }, {kIdB},
       [&] { return ok(load_quillet_sidecar_document(media_ / "b.quillet")).asset.release_asset; }},
      {"delivery marker",
       [&] { return record_marker_and_republish_sidecar(ctx(), kIdA, "upload", {models::MarkerEntry{"s", {}, {}}}, std::nullopt); },
       {kIdA}, [&] { return sidecar_marker_names("a.quillet") == std::vector<std::string>{"upload"}; }},
      {"status added", [&] { return outcomes_ok(add_status_marker(ctx(), {kIdB, kIdA}, "mine", std::nullopt)); },
       {kIdA, kIdB}, [&] { return sidecar_marker_names("b.quillet") == std::vector<std::string>{"mine"}; }},
      {"status removed", [&] { return outcomes_ok(remove_status_marker(ctx(), {kIdA, kIdB}, "mine", {std::nullopt})); },
       {kIdA, kIdB}, [&] { return sidecar_marker_names("b.quillet").empty(); }},
      {"metadata set",
       [&] {
         return commit_native_metadata_set_projection(ctx(), kIdA, "shutterstock", {kIdA, "", "", {}}, {}, projection, {});
       },
       {kIdA}, [&] { return ok(load_quillet_sidecar_document(media_ / "a.quillet")).metadata_sets.count("shutterstock") == 1; }},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> at_commit;
    bool stale_at_commit = false;
    // The hook runs once the catalog has committed and before the sidecars are written. It records
    // what the journal file holds at that moment and whether the sidecar is still behind.
    ctx().journal.state.after_commit = [&] {
      at_commit = noted_ids();
      stale_at_commit = !c.republished();
    };
    ok(c.change());
    // This also fails if the hook did not run, since at_commit would still be empty.
    EXPECT_EQ(at_commit, std::vector<std::vector<std::string>>{c.noted}) << c.name;
    EXPECT_TRUE(stale_at_commit) << c.name;
    EXPECT_TRUE(c.republished()) << c.name;
    // Once the change has republished, its note must be gone.
    EXPECT_TRUE(on_disk().empty()) << c.name;
  }
  // The hook refers to locals of the loop that no longer exist, so it must be cleared before
  // another change could call it.
  ctx().journal.state.after_commit = nullptr;

  // A change refused by the catalog takes its note with it.
  EXPECT_FALSE(save_common_metadata_and_publish(ctx(), "no-such-asset", common).ok());
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(RepublishJournalTest, AJournalThatCannotBeWrittenRefusesTheChangeBeforeItCommits) {
  add_file(kIdA, "a.jpg");
  // The journal's folder is not there, so its first write fails. The file is written under a .tmp
  // name beside it, which is why the error names journal.json.tmp.
  RepublishJournalState elsewhere;
  SidecarContext unwritable{pool(), revision_, own_writes_,
                            RepublishJournal{elsewhere, dir_ / "missing" / "journal.json", services().file_io()},
                            services().file_io()};
  const std::string error = "quillet:recoveryJournalWrite|" + (dir_ / "missing" / "journal.json.tmp").string() +
                            ": No such file or directory (os error 2)";
  Result<SidecarPublishOutcomes> added = add_status_marker(unwritable, {kIdA}, "mine", std::nullopt);
  EXPECT_EQ(added.ok() ? "" : added.error(), error);
  // The path for a single asset must refuse in the same way as the one for several.
  EXPECT_EQ(record_marker_and_republish_sidecar(unwritable, kIdA, "upload", {models::MarkerEntry{}}, std::nullopt).error(),
            error);
  // Neither the catalog nor the disk may have changed: a change that cannot be noted must not be
  // committed, since a stop before its republish would leave no trace of it.
  EXPECT_TRUE(ok(db::list_asset_ims_markers(pool(), kIdA)).empty());
  EXPECT_FALSE(fs::exists(media_ / "a.quillet"));
}

TEST_F(RepublishJournalTest, AStartRepublishesWhatIsNotedFromTheCatalog) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  add_file(kIdC, "c.jpg");
  for (const char* id : {kIdA, kIdC}) ok(publish_and_record_quillet_sidecar(ctx(), id));
  // The catalog is now ahead of the sidecars for all three assets, so a sidecar holding "mine"
  // afterwards must have been republished by the start.
  for (const char* id : {kIdA, kIdB, kIdC}) mark_in_catalog_only(id, "mine");
  test::write_text(media_ / "b.quillet", "{\"version\":2}");
  // As a stopped change leaves it: A and B noted, the deleted asset too; C not.
  test::write_text(file(), std::string(R"({"version":1,"pending":[{"token":"t1","assetIds":[")") + kIdA +
                               R"(","gone"]},{"token":"t2","assetIds":[")" + kIdB + R"(",")" + kIdA + R"("]}]})");

  // Only B is reported. The id "gone" has no asset to republish and is passed over without a
  // message.
  EXPECT_EQ(start_republish(), "Sidecar republish after the last stop failed for " + std::string(kIdB) +
                                   ": quillet:profileNewer|" + (media_ / "b.quillet").string() + "\n");
  EXPECT_EQ(sidecar_marker_names("a.quillet"), std::vector<std::string>{"mine"});
  // C is behind as well, but it was not noted. The start works from the journal and does not go
  // looking for other stale sidecars.
  EXPECT_TRUE(sidecar_marker_names("c.quillet").empty());
  // The sidecar of the newer version is left exactly as it was.
  EXPECT_EQ(test::read_text(media_ / "b.quillet"), "{\"version\":2}");
  // What failed stays for the next start; the deleted asset drops out.
  EXPECT_EQ(noted_ids(), std::vector<std::vector<std::string>>{{kIdB}});
  fs::remove(media_ / "b.quillet");
  // B was kept from the previous start, so nothing has to be noted again for it to be retried.
  EXPECT_EQ(start_republish(), "");
  EXPECT_EQ(sidecar_marker_names("b.quillet"), std::vector<std::string>{"mine"});
  EXPECT_EQ(test::read_text(file()), R"({"version":1,"pending":[]})");
  // Nothing noted, nothing written: not even a missing journal.
  fs::remove(file());
  EXPECT_EQ(start_republish(), "");
  EXPECT_FALSE(fs::exists(file()));
}

// A copy notes its files before they are catalogued: a start republishes the asset
// it then finds at each path, and passes over a file that never got one.
TEST_F(RepublishJournalTest, AStartRepublishesTheAssetsFoundAtNotedPaths) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  ok(publish_and_record_quillet_sidecar(ctx(), kIdB));
  for (const char* id : {kIdA, kIdB}) mark_in_catalog_only(id, "mine");
  Result<PendingRepublish> noted =
      PendingRepublish::note_paths(ctx().journal, {(media_ / "a.jpg").string(), (media_ / "never.jpg").string(),
                                                   (media_ / "a.jpg").string()});
  ASSERT_TRUE(noted.ok()) << noted.error();
  ASSERT_EQ(on_disk().size(), 1u);
  // A path given twice is noted once. Paths have a list of their own, apart from the ids, because
  // no asset need exist for them yet.
  EXPECT_EQ(on_disk()[0].asset_paths,
            (std::vector<std::string>{(media_ / "a.jpg").string(), (media_ / "never.jpg").string()}));
  EXPECT_TRUE(on_disk()[0].asset_ids.empty());

  // The change behind `noted` has not settled; the start reads its entry from the file and clears
  // it.
  EXPECT_EQ(start_republish(), "");
  EXPECT_EQ(sidecar_marker_names("a.quillet"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(sidecar_marker_names("b.quillet").empty());  // not noted: left as it was
  // A noted path without an asset must not get a sidecar made for it.
  EXPECT_FALSE(fs::exists(media_ / "never.quillet"));
  EXPECT_EQ(test::read_text(file()), R"({"version":1,"pending":[]})");
}

TEST_F(RepublishJournalTest, AJournalThatCannotBeReadStandsForEveryAsset) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  for (const char* id : {kIdA, kIdB}) ok(publish_and_record_quillet_sidecar(ctx(), id));
  struct Case {
    std::string text;
    std::string reason;  // after "<path>: "
  };
  // An empty file counts as unreadable and not as a journal with nothing pending. The columns say
  // where parsing stopped: the second text breaks off after 18 characters, and in the last one the
  // entry without a token closes at character 42.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"version\":1,\"pend", "EOF while parsing a string at line 1 column 18"},
      {R"({"version":2,"pending":[]})", "unsupported version 2"},
      {R"({"version":1,"pending":[{"assetIds":["x"]}]})", "missing field `token` at line 1 column 42"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A new marker name in each round, so a round cannot pass on what an earlier one wrote to the
    // sidecars.
    const std::string marker = "m" + std::to_string(++round);
    for (const char* id : {kIdA, kIdB}) mark_in_catalog_only(id, marker);
    test::write_text(file(), c.text);
    const std::string log = start_republish();
    EXPECT_EQ(log, "Sidecar republish journal unreadable, republishing every sidecar: " + file().string() + ": " +
                       c.reason + "\n")
        << c.text;
    for (const char* name : {"a.quillet", "b.quillet"}) {
      const std::vector<std::string> names = sidecar_marker_names(name);
      // Markers from earlier rounds are still there, so only the last name has to be the one from
      // this round.
      EXPECT_TRUE(!names.empty() && names.back() == marker) << c.text << " " << name;
    }
    // After everything has been republished, the unreadable text is replaced by a valid empty
    // journal.
    EXPECT_EQ(test::read_text(file()), R"({"version":1,"pending":[]})") << c.text;
  }

  // Unreadable as a file at all: the same, and the journal that cannot be
  // replaced is reported too.
  fs::remove(file());
  // A folder with something in it stands where the journal belongs, so the journal can neither be
  // read as a file nor replaced by one.
  fs::create_directories(file() / "x");
  mark_in_catalog_only(kIdA, "dir");
  Status status;
  const std::string log = start_republish(&status);
  // rfind from position 0 tests for a prefix. The reason after it comes from the failed read and
  // is left open here.
  EXPECT_EQ(log.rfind("Sidecar republish journal unreadable, republishing every sidecar: " + file().string() + ": ", 0),
            0u)
      << log;
  EXPECT_NE(log.find("Sidecar republish journal could not be cleared: quillet:recoveryJournalWrite|"), std::string::npos)
      << log;
  // A journal that cannot be cleared makes the start report failure.
  EXPECT_FALSE(status.ok());
  // The sidecar was republished all the same: failing to clear the journal does not hold back the
  // work itself.
  EXPECT_EQ(sidecar_marker_names("a.quillet").back(), "dir");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
