#include "lib/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/errors.h"
#include "support/file_size_limit.h"
#include "support/placed_file.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillet-aw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  RealFileIo io_;
};

TEST_F(AtomicWrite, WritesAndReplacesWholeContent) {
  const fs::path target = dir_ / "settings.json";
  const std::string big(70000, 'x');
  for (const std::string& content : {std::string("{\"a\":1}"), std::string(), big, std::string(8192, 'y'),
                                     std::string("short again")}) {
    Status st = write_file_atomic(io_, target, content, kUmaskFileMode);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read(target), content);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(AtomicWrite, TemporaryNameKeepsTheWholeTargetName) {
  EXPECT_EQ(atomic_write_temp_path("/p/settings.json", 42, 7), fs::path("/p/settings.json.42.7.tmp"));
  EXPECT_EQ(atomic_write_temp_path("/p/installation-id", 1, 0), fs::path("/p/installation-id.1.0.tmp"));
  // Two targets that differ only in extension never share a temporary name.
  EXPECT_NE(atomic_write_temp_path("/p/a.json", 1, 0), atomic_write_temp_path("/p/a.bak", 1, 0));
}

// Only a name of the writer's own naming gives its process id back.
TEST_F(AtomicWrite, TemporaryNamesGiveTheirWritersProcessId) {
  EXPECT_EQ(atomic_write_temp_pid(atomic_write_temp_path("/p/settings.json", 4194303, 18446744073709551615ull)
                                      .filename()
                                      .native()),
            4194303);
  const std::pair<std::string_view, std::optional<long>> names[] = {
      {"installation-id.1.0.tmp", 1},
      {"a.json.12.7.tmp", 12},
      {".hidden.3.4.tmp", 3},
      {"job.json.tmp", std::nullopt},            // a fixed name of its own
      {"registry.1e2f.3.tmp", std::nullopt},     // not a number
      {".12.7.tmp", std::nullopt},               // no target name
      {"a.json.12.7.tmp.bak", std::nullopt},
      {"a.json.12.7.TMP", std::nullopt},
      {"a.json..7.tmp", std::nullopt},
      {"a.json.12..tmp", std::nullopt},
      {"a.json.-12.7.tmp", std::nullopt},
      {"a.json.12345678901.7.tmp", std::nullopt},  // no process has such an id
      {"notes.tmp", std::nullopt},
      // Only the program's own spelling of the numbers: no leading zero, no 0 id.
      {"x.csv.25886.0.tmp", 25886},
      {"x.csv.00025886.0.tmp", std::nullopt},
      {"x.csv.25886.00.tmp", std::nullopt},
      {"x.csv.25886.07.tmp", std::nullopt},
      {"x.csv.0.7.tmp", std::nullopt},
      {"x.csv.25886.18446744073709551616.tmp", std::nullopt},  // past the counter's range
  };
  for (const auto& [name, pid] : names) EXPECT_EQ(atomic_write_temp_pid(name), pid) << name;
}

// A temporary is stale once no process has its writer's id: this process's own, a
// live child's, and a live process that the looking process may not signal (another
// user's instance writing the same folder) are not.
TEST_F(AtomicWrite, OnlyADeadWritersTemporaryIsStale) {
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(live, 0);
  auto name = [](long pid) { return "a.quillet." + std::to_string(pid) + ".7.tmp"; };
  const std::string dead_name = name(test::ended_process_id());
  const std::string live_name = name(live);
  EXPECT_EQ(stale_atomic_write_temp_target(dead_name), "a.quillet");
  EXPECT_EQ(stale_atomic_write_temp_target(name(::getpid())), std::nullopt);
  EXPECT_EQ(stale_atomic_write_temp_target(live_name), std::nullopt);
  EXPECT_EQ(stale_atomic_write_temp_target("a.quillet.0.7.tmp"), std::nullopt);  // no writer has id 0
  EXPECT_EQ(stale_atomic_write_temp_target("a.quillet.tmp"), std::nullopt);

  // As another user sees the live child: refused a signal, it still counts as alive.
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    ::_exit(stale_atomic_write_temp_target(live_name) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

// A batch's sweep lists a folder once: each target written loses what dead writers
// left for it, and nothing else in the folder goes.
TEST_F(AtomicWrite, SweepRemovesTheLeftoversOfTheTargetsWrittenOnly) {
  const long dead = test::ended_process_id();
  auto temp = [&](const std::string& target, long pid, int n) {
    return dir_ / (target + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp");
  };
  const fs::path gone[] = {temp("a.quillet", dead, 1), temp("a.quillet", dead, 2), temp("b.csv", dead, 9)};
  const fs::path kept[] = {temp("a.quillet", ::getpid(), 3),  // this process is writing it
                           temp("c.quillet", dead, 1),        // not written by the batch
                           dir_ / "a.quillet.tmp", dir_ / "a.quillet"};
  for (const fs::path& file : gone) test::write_text(file, "left");
  for (const fs::path& file : kept) test::write_text(file, "kept");
  const fs::path folder = temp("b.csv", dead, 4);  // no writer leaves a folder
  fs::create_directory(folder);

  StaleTempSweep sweep;
  sweep.clear(io_, dir_ / "a.quillet");
  sweep.clear(io_, dir_ / "b.csv");
  for (const fs::path& file : gone) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(folder));

  // What appears after the listing waits for the next batch.
  const fs::path later = temp("d.quillet", dead, 1);
  test::write_text(later, "left");
  sweep.clear(io_, dir_ / "d.quillet");
  EXPECT_TRUE(fs::exists(later));
  StaleTempSweep().clear_matching(io_, dir_, [](std::string_view name) { return name.starts_with("d."); });
  EXPECT_FALSE(fs::exists(later));
  EXPECT_TRUE(fs::exists(temp("c.quillet", dead, 1)));
}

// The staging file of a copy, the byte restore of a rollback and an atomic
// replace's temporary are named with a fixed prefix, a UUID and their writer's id;
// a folder's first sweep removes what dead writers left of them, whatever the
// target, and keeps a live writer's and every name the program does not spell so
// (an atomic replace's of before, which had no id, among them).
TEST_F(AtomicWrite, SweepRemovesDeadWritersStagingAndRestoreTemporaries) {
  const std::string copy = copy_staging_temp_name();
  EXPECT_TRUE(copy.starts_with(".quillet-copy-")) << copy;
  EXPECT_EQ(fixed_prefix_temp_pid(copy), static_cast<long>(::getpid()));
  const std::string restore = recovery_restore_temp_name("/p/x.jpg");
  EXPECT_TRUE(restore.starts_with(".x.jpg.vantorel-recovery-")) << restore;
  EXPECT_EQ(fixed_prefix_temp_pid(restore), static_cast<long>(::getpid()));
  EXPECT_TRUE(recovery_restore_temp_name(fs::path("/p/\xff.jpg")).starts_with(".asset.vantorel-recovery-"));
  EXPECT_EQ(fixed_prefix_temp_pid(atomic_replace_temp_name("/p/x.ims-props")), static_cast<long>(::getpid()));

  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(live, 0);
  const std::string dead = std::to_string(test::ended_process_id());
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const std::string gone[] = {".quillet-copy-" + uuid + "." + dead + ".tmp",
                              ".x.jpg.vantorel-recovery-" + uuid + "." + dead + ".tmp",
                              ".x.ims-props.vantorel." + uuid + "." + dead + ".tmp"};
  const std::string kept[] = {
      ".quillet-copy-" + uuid + "." + std::to_string(live) + ".tmp",       // a live writer's
      ".quillet-copy-" + uuid + "." + std::to_string(::getpid()) + ".tmp",  // this process's
      ".quillet-copy-" + uuid + ".0" + dead + ".tmp",                        // not the program's spelling
      ".quillet-copy-0B6F2D6E-4D7A-4C55-9A3B-2F1E0C9D8A7B." + dead + ".tmp",
      ".quillet-copy-" + uuid + ".tmp",
      "..vantorel-recovery-" + uuid + "." + dead + ".tmp",                   // no file name
      "x.csv.0" + dead + ".0.tmp",
      ".x.ims-props.vantorel." + uuid + "." + std::to_string(live) + ".tmp",  // a live writer's
      ".x.ims-props.vantorel." + uuid + ".tmp",                              // no writer's id
      ".x.ims-props.vantorel." + uuid + ".0" + dead + ".tmp",
      "..vantorel." + uuid + "." + dead + ".tmp",                            // no file name
      ".x.ims-props.vantorel-" + uuid + "." + dead + ".tmp",
  };
  for (const std::string& name : gone) test::write_text(dir_ / name, "left");
  for (const std::string& name : kept) test::write_text(dir_ / name, "kept");
  StaleTempSweep().clear(io_, dir_ / "x.csv");
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

TEST_F(AtomicWrite, MissingFolderFailsAndLeavesNothing) {
  Status st = write_file_atomic(io_, dir_ / "absent" / "x.json", "data", kUmaskFileMode);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(coded_error_code(st.error()), "settingsWrite");
  EXPECT_EQ(st.error(), "quillet:settingsWrite|No such file or directory (os error 2)");
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicWrite, RefusedRenameRemovesTheTemporaryFile) {
  // A non-empty folder at the target's place cannot be replaced by a file.
  const fs::path target = dir_ / "target";
  fs::create_directories(target / "inside");
  Status st = write_file_atomic(io_, target, "new content", kUmaskFileMode);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(coded_error_code(st.error()), "settingsWrite");
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// The two halves: the target keeps its old content until the second half has run
// (on another thread here), then has the whole new content; a refused rename
// removes the temporary file and keeps the target.
TEST_F(AtomicWrite, StagedWriteReachesTheTargetOnlyWhenPublished) {
  const fs::path target = dir_ / "a.quillet";
  ASSERT_TRUE(write_file_atomic(io_, target, "old", kUmaskFileMode).ok());
  const fs::path temp = next_atomic_write_temp_path(target);
  ASSERT_FALSE(stage_file_atomic(io_, temp, "new content", kUmaskFileMode));
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(read(temp), "new content");
  std::optional<AtomicWriteFailure> failed;
  std::thread([&] { failed = publish_staged_file(io_, temp, target); }).join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.quillet"});

  fs::create_directories(dir_ / "blocked" / "inside");
  const fs::path blocked_temp = next_atomic_write_temp_path(dir_ / "blocked");
  ASSERT_FALSE(stage_file_atomic(io_, blocked_temp, "x", kUmaskFileMode));
  failed = publish_staged_file(io_, blocked_temp, dir_ / "blocked");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, AtomicWriteStep::rename);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.quillet", "blocked"}));

  failed = stage_file_atomic(io_, dir_ / "absent" / "x.tmp", "x", kUmaskFileMode);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, AtomicWriteStep::write);
  EXPECT_EQ(failed->os_error, ENOENT);
}

// A store that names its own temporary file and error code: the name is used as
// given, the code is the caller's, and a failure leaves neither file.
TEST_F(AtomicWrite, CallerTemporaryNameAndCode) {
  const fs::path target = dir_ / "registry.json";
  Status st = write_file_atomic(io_, target, "{}", "registry.1234.tmp", err::connectorRegistry, kUmaskFileMode);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(entries(), std::vector<std::string>{"registry.json"});

  fs::create_directories(dir_ / "blocked.json" / "inside");
  st = write_file_atomic(io_, dir_ / "blocked.json", "x", "blocked.tmp", err::connectorRegistry, kUmaskFileMode);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(coded_error_code(st.error()), "connectorRegistry");
  EXPECT_FALSE(fs::exists(dir_ / "blocked.tmp"));
}

// A fixed temporary name in a folder that a connector writes to (a job document's
// "job.json.tmp") can be found holding a FIFO or a link: the write neither waits
// on the one nor writes through the other.
TEST_F(AtomicWrite, WhatWasPlacedAtTheTemporaryNameIsReplaced) {
  using test::PlacedKind;
  const fs::path target = dir_ / "job.json";
  const fs::path temp = dir_ / "job.json.tmp";
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  for (PlacedKind kind : {PlacedKind::fifo, PlacedKind::link_elsewhere}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    ASSERT_TRUE(test::place(kind, temp, elsewhere, "someone else's bytes"));
    Status st = ok_status();
    EXPECT_TRUE(test::returns_within(
        [&] { st = write_file_atomic(io_, target, "{}", "job.json.tmp", err::automationRunnerStart, kUmaskFileMode); }, temp,
        std::chrono::seconds(5)));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read(target), "{}");
    EXPECT_TRUE(test::is_own_regular_file(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    if (kind == PlacedKind::link_elsewhere) {
      EXPECT_EQ(read(elsewhere), "someone else's bytes");
    }
  }
}

// In a folder the program owns, a folder left at the temporary name or at the
// target's goes with what it holds, and the write lands; the files its links lead
// to keep their bytes.
TEST_F(AtomicWrite, UnderTheRemoveRuleAFolderAtEitherNameGoes) {
  const fs::path target = dir_ / "job.json";
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  for (const char* name : {"job.json.tmp", "job.json"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(test::place(test::PlacedKind::folder, dir_ / name, elsewhere, "someone else's bytes"));
    Status st = write_file_atomic(io_, target, "{}", "job.json.tmp", err::automationRunnerStart, 0666,
                                  FolderAtName::remove);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(test::is_own_regular_file(target));
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere.txt", "job.json"}));
    EXPECT_EQ(read(elsewhere), "someone else's bytes");
  }
}

// A folder that cannot be removed stays, and the error says which: the one at the
// temporary name or the one at the target's. Runs in a child process so that root
// can drop its rights first.
TEST_F(AtomicWrite, AFolderThatCannotBeRemovedIsNamedInTheError) {
  const fs::path target = dir_ / "run.json";
  for (const fs::path& folder : {dir_ / "run.json.tmp", target}) {
    SCOPED_TRACE(folder.filename().string());
    ASSERT_TRUE(test::place_unremovable_folder(folder, dir_));
    const std::string expected =
        "quillet:destinationRunWrite|" + folder.string() + ": Permission denied (os error 13)";
    EXPECT_EXIT(
        {
          if (!test::become_nobody()) ::_exit(2);
          Status st = write_file_atomic(io_, target, "{}", "run.json.tmp", err::destinationRunWrite, 0666,
                                        FolderAtName::remove);
          if (st.ok()) ::_exit(3);
          std::fprintf(stderr, "%s\n", st.error().c_str());
          ::_exit(st.error() == expected ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    test::unlock_folder(folder);
    EXPECT_TRUE(fs::exists(folder / "locked" / "kept"));
    EXPECT_EQ(entries(), std::vector<std::string>{folder.filename().string()});
    fs::remove_all(folder);
  }
}

TEST_F(AtomicWrite, ReplaceFileAtomicallyCreatesFoldersAndReplacesWhole) {
  const fs::path target = dir_ / "a" / "b" / "photo.ims-props";
  ASSERT_TRUE(replace_file_atomically(io_, target, "{\"x\":1}", kUmaskFileMode).ok());
  ASSERT_TRUE(replace_file_atomically(io_, target, "{}", kUmaskFileMode).ok());
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, ReplaceFileAtomicallyFailures) {
  EXPECT_EQ(replace_file_atomically(io_, "photo.ims-props", "{}", kUmaskFileMode).error(), "photo.ims-props: missing parent directory");
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(replace_file_atomically(io_, file / "sub" / "a.ims-props", "{}", kUmaskFileMode).error(),
            (file / "sub").string() + ": Not a directory (os error 20)");
  // A folder at the target's place: the move fails, the folder stays, no temporary file remains.
  const fs::path target = dir_ / "target.ims-props";
  fs::create_directories(target / "inside");
  EXPECT_EQ(replace_file_atomically(io_, target, "{}", kUmaskFileMode).error(),
            target.string() + ": atomic replace failed: Is a directory (os error 21)");
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "target.ims-props"}));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(AtomicWrite, ReplaceTemporaryNames) {
  const std::string name = atomic_replace_temp_name("/p/a.ims-props");
  const std::string pid_end = "." + std::to_string(::getpid()) + ".tmp";
  ASSERT_EQ(name.size(), std::string(".a.ims-props.vantorel.").size() + 36 + pid_end.size());
  EXPECT_EQ(name.substr(0, 22), ".a.ims-props.vantorel.");
  EXPECT_EQ(name.substr(name.size() - pid_end.size()), pid_end);
  EXPECT_NE(name, atomic_replace_temp_name("/p/a.ims-props"));
  EXPECT_EQ(atomic_replace_temp_name("/p/\xff.ims-props").substr(0, 26), ".asset.ims-props.vantorel.");
  EXPECT_EQ(atomic_replace_temp_name("/p/").substr(0, 26), ".asset.ims-props.vantorel.");
}

TEST_F(AtomicWrite, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldContent) {
  const fs::path target = dir_ / "doc.json";
  ASSERT_TRUE(write_file_atomic(io_, target, "old", kUmaskFileMode).ok());
  // Limit the file size so the write itself fails part-way (EFBIG).
  Status st;
  {
    const test::HeldFileSize limit(4096);
    ASSERT_TRUE(limit.held());
    st = write_file_atomic(io_, target, std::string(100000, 'z'), kUmaskFileMode);
  }

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "quillet:settingsWrite|File too large (os error 27)");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"doc.json"});
}

// A folder the writer may change but not read: the temporary file and the rename
// work, the folder flush cannot open the folder. The write has then replaced the
// target, so it must not be reported as failed (a failed write leaves the old
// content). Runs in a child process so that root can drop its rights first.
TEST_F(AtomicWrite, UnreadableFolderStillReportsTheCompletedWrite) {
  const fs::path folder = dir_ / "write-only";
  const fs::path target = folder / "upgrade-pending.json";
  fs::create_directories(folder);
  std::ofstream(target) << "old";
  // Others (root after dropping to nobody) and the owner (a non-root run) get write
  // and search rights only.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_write |
                              fs::perms::others_exec);
  fs::permissions(target, fs::perms::all);
  fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        Status st = write_file_atomic(io_, target, "new", kUmaskFileMode);
        ::_exit(st.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"write-only"});
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(folder)) inside.push_back(e.path().filename().string());
  EXPECT_EQ(inside, std::vector<std::string>{"upgrade-pending.json"});
}

TEST_F(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  const fs::path target = dir_ / "shared.json";
  std::vector<std::string> contents;
  for (int t = 0; t < 8; ++t) contents.push_back(std::string(20000 + t * 1000, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (!write_file_atomic(io_, target, contents[static_cast<std::size_t>(t)], kUmaskFileMode).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(entries(), std::vector<std::string>{"shared.json"});
}

// Folder flushes wait for the deferral of their own thread only, and an inner
// deferral ending leaves the outer one deferring; the writes land all the same.
TEST_F(AtomicWrite, DeferredFolderFlushesCoverTheirThreadUntilTheOutermostEnds) {
  EXPECT_FALSE(DeferredFolderFlushes::defer(dir_));
  {
    DeferredFolderFlushes outer(io_);
    {
      DeferredFolderFlushes inner(io_);
      inner.finish();
    }
    EXPECT_TRUE(DeferredFolderFlushes::defer(dir_));
    bool other_thread_defers = true;
    std::thread([&] { other_thread_defers = DeferredFolderFlushes::defer(dir_); }).join();
    EXPECT_FALSE(other_thread_defers);
    ASSERT_TRUE(write_file_atomic(io_, dir_ / "a.json", "one", kUmaskFileMode).ok());
    EXPECT_EQ(read(dir_ / "a.json"), "one");
    outer.finish();
    EXPECT_FALSE(DeferredFolderFlushes::defer(dir_));
  }
  EXPECT_FALSE(DeferredFolderFlushes::defer(dir_));
}

}  // namespace
}  // namespace quillet
