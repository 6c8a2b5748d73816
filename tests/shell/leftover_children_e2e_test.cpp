// What a killed program left running: the real program over its standard streams,
// killed while a stand-in ExifTool hangs with children of its own, then started
// again on the same profile, which ends them and nothing else.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/owned_children.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::quoted;

// A tool that never answers. It starts children of its own, each out of reach of
// all but one way of finding it: one with an empty environment in a session of its
// own (its parent still runs), one in a session of its own (its environment kept),
// and one with an empty environment whose parent leaves at once (it stays in the
// tool's group); it waits for them.
// Each writes its pid into the folder named by STANDIN_PIDS (tool, bare, session,
// orphan).
constexpr const char* kHangingTool = R"(#!/bin/sh
d="$STANDIN_PIDS"
note='echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600'
/usr/bin/setsid /usr/bin/env -i /bin/sh -c "$note" _ "$d/bare" &
/usr/bin/setsid /bin/sh -c "$note" _ "$d/session" &
(/usr/bin/env -i /bin/sh -c "$note" _ "$d/orphan" &)
echo $$ > "$d/tool.tmp" && mv "$d/tool.tmp" "$d/tool"
wait
)";

// The desktop's opener: it starts the handler (which writes its pid as "opened")
// and returns, as xdg-open does.
constexpr const char* kOpener = R"(#!/bin/sh
/bin/sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600' _ "$STANDIN_PIDS/opened" &
)";

// A shell that inherited a stale mark: it starts a sibling (which writes its pid
// as "sibling" and sleeps), then runs its arguments as its child, the program.
constexpr const char* kMarkedShell = R"(#!/bin/sh
/bin/sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600' _ "$STANDIN_PIDS/sibling" &
"$@"
)";

// A leftover that starts a process the moment one of its fellows ends, as a
// supervisor restarts its worker or a forking process moves on. Asked to end, it
// starts (deaf to SIGTERM, as it is itself from then on) a worker, many sleepers
// after it and the supervisor last, in pid order the order a sweep goes through
// them; once the worker has ended, the supervisor writes "respawned" into
// "supervisor" in the folder given and forks. "armed" once it listens.
constexpr const char* kSupervisedLeftover = R"(
my ($dir, $count) = @ARGV;
my $started = 0;
sub start_supervised {
  pipe(my $r, my $w) or return;
  unless (fork) { $SIG{TERM} = 'IGNORE'; close $r; sleep 60; exit 0 }
  close $w;
  for (1 .. $count) { unless (fork) { $SIG{TERM} = 'IGNORE'; close $r; exec '/bin/sleep', '60' } }
  unless (fork) {
    $SIG{TERM} = 'IGNORE';
    open(my $note, '>', "$dir/supervisor") or exit 1;
    sysread($r, my $byte, 1);
    syswrite($note, 'respawned');
    unless (fork) { sleep 60 }
    exit 0;
  }
  close $r;
}
$SIG{TERM} = sub { start_supervised() unless $started++ };
open(my $armed, '>', "$dir/armed") or die;
close $armed;
my $end = time + 60;
sleep 1 while time < $end;
)";

// A session whose first process writes its id (the group's) as "group" and leaves
// two sleepers in the group behind: one with the environment it was given
// ("marked") and one rid of the mark ("unmarked"). Each writes its pid.
constexpr const char* kGroupWithoutLeader = R"(#!/bin/sh
note='echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600'
exec /usr/bin/setsid /bin/sh -c '
  (/usr/bin/env -u QUILLET_OWNER_RUN /bin/sh -c "$1" _ "$2/unmarked" &)
  (/bin/sh -c "$1" _ "$2/marked" &)
  echo $$ > "$2/group.tmp" && mv "$2/group.tmp" "$2/group"' _ "$note" "$STANDIN_PIDS"
)";

// A leftover that moves to a new pid every few milliseconds: the process it
// starts makes a session of its own, writes that session's id (its process
// group's) into "group" in the folder given, and from then on each of its
// processes forks and leaves after the interval given (in seconds); deaf to
// SIGTERM when asked, and ending by itself after 60 s. The first process becomes
// a sleeper without the mark that never reaps the session's first process, so
// that the group's id is handed to no other process while the test looks at it.
constexpr const char* kPidHopper = R"(
use POSIX ();
my ($dir, $interval, $deaf) = @ARGV;
my $end = time + 60;
defined(my $first = fork) or exit 1;
exec '/usr/bin/env', '-u', 'QUILLET_OWNER_RUN', '/bin/sleep', '600' if $first;
POSIX::setsid() or exit 1;
$SIG{TERM} = 'IGNORE' if $deaf;
open(my $note, '>', "$dir/group.tmp") or exit 1;
print $note $$;
close $note;
rename("$dir/group.tmp", "$dir/group") or exit 1;
while (time < $end) {
  select(undef, undef, undef, $interval);
  my $child = fork;
  exit 0 if $child;
}
exit 0;
)";

// A leftover that leads a session of its own, with a process of another run in its
// group: it starts a sleeper that keeps its mark ("fellow"), one rid of it
// ("unmarked") and one with the mark given ("live"), which starts a sleeper rid of
// it ("live-child") and one with the leftover's mark ("live-stale-child"); as "child" the live one stays the leftover's child, as
// "orphan" its parent leaves at once, so that only the group ties it to the
// leftover. Each writes its pid into the folder given, the leftover as "leftover".
constexpr const char* kLeftoverWithAnotherRunsProcess = R"(
use POSIX ();
my ($dir, $how, $other) = @ARGV;
my $mark = 'QUILLET_OWNER_RUN';
my $stale = $ENV{$mark};
sub note {
  my $name = shift;
  open(my $f, '>', "$dir/$name.tmp") or exit 1;
  print $f $$;
  close $f;
  rename("$dir/$name.tmp", "$dir/$name") or exit 1;
}
sub sleeper {
  my ($name, $value) = @_;
  defined(my $pid = fork) or exit 1;
  return if $pid;
  if (defined $value) { $ENV{$mark} = $value } else { delete $ENV{$mark} }
  note($name);
  exec '/bin/sleep', '600';
}
POSIX::setsid() or exit 1;
sleeper('fellow', $stale);
sleeper('unmarked', undef);
defined(my $live = fork) or exit 1;
unless ($live) {
  $ENV{$mark} = $other;
  if ($how eq 'orphan') { defined(my $left = fork) or exit 1; exit 0 if $left }
  sleeper('live-child', undef);
  sleeper('live-stale-child', $stale);
  note('live');
  exec '/bin/sleep', '600';
}
note('leftover');
sleep 600;
)";

// The live processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "environ");
    bool holds = false;
    for (std::string variable; !holds && std::getline(in, variable, '\0');) holds = variable == entry;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (holds && test::process_running(pid)) pids.push_back(pid);
  }
  return pids;
}

void write_script(const fs::path& path, const std::string& text) {
  test::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The pid a stand-in wrote at `file`, once it is there; -1 when it never comes.
pid_t pid_in(const fs::path& file) {
  if (!test::wait_until([&] { return fs::exists(file); }, 30s)) return -1;
  return static_cast<pid_t>(std::stol(test::read_text(file)));
}

class LeftoverChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir_ / "tool" / "exiftool", kHangingTool);
    write_script(dir_ / "desktop" / "xdg-open", kOpener);
    for (const char* run : {"killed", "own", "other", "live"}) fs::create_directories(dir_ / run);
  }
  void TearDown() override {
    // What the test's runs started and the sweep was not to end (or, failing, did
    // not), by the pids they wrote.
    for (const pid_t pid : started_)
      if (test::process_running(pid)) ::kill(pid, SIGKILL);
  }
  // The pids of a hanging tool's processes, written under `run`.
  std::map<std::string, pid_t> hanging(const std::string& run) {
    std::map<std::string, pid_t> pids;
    for (const char* who : {"tool", "bare", "session", "orphan"}) {
      pids[who] = pid_in(dir_ / run / who);
      if (pids[who] > 1) started_.push_back(pids[who]);
    }
    return pids;
  }
  std::map<std::string, std::string> program_env(const std::string& run) const {
    return {{"QUILLET_DATA_DIR", profile_.string()},
            {"QUILLET_EXIFTOOL_PATH", (dir_ / "tool" / "exiftool").string()},
            {"PATH", (dir_ / "desktop").string() + ":" + std::getenv("PATH")},
            {"STANDIN_PIDS", (dir_ / run).string()}};
  }

  test::TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  std::vector<pid_t> started_;
};

TEST_F(LeftoverChildren, TheNextStartEndsWhatAKilledRunLeftAndNothingElse) {
  test::write_text(dir_ / "shots" / "photo.jpg", "jpeg bytes");
  std::string asset_id;
  {
    Child first(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
    ASSERT_TRUE(first.started());
    testing::ok_value(
        first.call(1, "index_folder", R"({"rootFolder":)" + quoted(dir_ / "shots") + R"(,"workspaceRoots":[]})"));
    const json::Value listed =
        testing::ok_value(first.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(dir_ / "shots") + "]}"));
    ASSERT_EQ(listed.as_array().size(), 1u);
    asset_id = listed.as_array()[0].find("id")->as_string();
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }

  // The run that is killed: a read hangs in the tool, and a folder handed to the desktop.
  std::map<std::string, pid_t> left;
  pid_t opened = -1;
  {
    Child killed(QUILLET_BINARY, {}, program_env("killed"));
    ASSERT_TRUE(killed.started());
    EXPECT_EQ(killed.call(1, "reveal_folder", R"({"folder":)" + quoted(dir_ / "shots") + "}"),
              R"({"id":1,"ok":null})");
    opened = pid_in(dir_ / "killed" / "opened");
    started_.push_back(opened);
    killed.send(R"({"id":2,"cmd":"read_file_metadata","args":{"assetId":")" + asset_id + R"("}})");
    left = hanging("killed");
    ::kill(killed.pid(), SIGKILL);
    killed.wait();
  }
  for (const auto& [who, pid] : left) ASSERT_TRUE(test::process_running(pid)) << who << " did not outlive the kill";

  // The same tool started by the test: with no mark, with the mark of another
  // profile's killed run, and with this profile's mark from a run that still lives
  // (this test's process), as a run that has let go of the profile leaves it.
  const std::string tool = (dir_ / "tool" / "exiftool").string();
  const std::string mark(platform::kOwnerMarkVariable);
  Child own(tool, {}, {{"STANDIN_PIDS", (dir_ / "own").string()}, {mark, ""}});
  Child other(tool, {},
              {{"STANDIN_PIDS", (dir_ / "other").string()},
               {mark, platform::owner_mark_value(dir_ / "other profile", "4242-1")}});
  Child live(tool, {},
             {{"STANDIN_PIDS", (dir_ / "live").string()},
              {mark, platform::owner_mark_value(profile_, platform::this_run_id())}});
  std::map<std::string, std::map<std::string, pid_t>> kept;
  for (const char* run : {"own", "other", "live"}) kept[run] = hanging(run);

  Child next(QUILLET_BINARY, {}, program_env("next"));
  ASSERT_TRUE(next.started());
  testing::ok_value(next.call(1, "get_app_info"));
  for (const auto& [who, pid] : left)
    EXPECT_TRUE(test::process_gone(pid)) << "the killed run's " << who << " still runs";
  for (const auto& [run, pids] : kept)
    for (const auto& [who, pid] : pids)
      EXPECT_TRUE(test::process_running(pid)) << "the " << run << " run's " << who << " was ended";
  EXPECT_TRUE(test::process_running(opened)) << "what the desktop opened was ended";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
}

// A shell or launcher that inherited this profile's mark of a run that is gone
// starts the program, with that mark or with its environment rid of it: the start
// ends neither its parent nor, when it carries the mark itself, the sibling that
// carries it too; without it, the sibling is a leftover like any other.
TEST_F(LeftoverChildren, AStartNeverEndsItsOwnShellNorWhatSharesTheMarkItInherited) {
  write_script(dir_ / "shell", kMarkedShell);
  const std::string mark(platform::kOwnerMarkVariable);
  const std::string stale = platform::owner_mark_value(profile_, std::to_string(test::ended_process_id()) + "-1");
  struct Case {
    const char* name;
    std::vector<std::string> program;
    bool sibling_kept;
  };
  const Case cases[] = {
      {"inherited", {QUILLET_BINARY}, true},
      {"cleared", {"/usr/bin/env", "-u", mark, QUILLET_BINARY}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir_ / c.name;
    fs::create_directories(pids);
    Child shell((dir_ / "shell").string(), c.program,
                {{"QUILLET_DATA_DIR", profile_.string()}, {"STANDIN_PIDS", pids.string()}, {mark, stale}});
    ASSERT_TRUE(shell.started());
    const pid_t sibling = pid_in(pids / "sibling");
    ASSERT_GT(sibling, 1);
    started_.push_back(sibling);
    // Answered once the start-up is done.
    testing::ok_value(shell.call(1, "get_app_info"));
    EXPECT_TRUE(test::process_running(shell.pid())) << "the program ended the shell that started it";
    if (c.sibling_kept)
      EXPECT_TRUE(test::process_running(sibling)) << "the program ended its shell's other child";
    else
      EXPECT_TRUE(test::process_gone(sibling)) << "a leftover beside the program was kept";
    shell.close_stdin();
    EXPECT_EQ(shell.wait(), 0);
  }
}

// Every process of a leftover is held still before any is killed: one that
// would start another as soon as a fellow ends gets no chance to, and nothing of
// it outlives the start.
TEST_F(LeftoverChildren, NoLeftoverRunsOnWhileItsFellowsAreKilled) {
  const std::string mark = std::string(platform::kOwnerMarkVariable) + "=" +
                           platform::owner_mark_value(profile_, std::to_string(test::ended_process_id()) + "-1");
  const auto eq = mark.find('=');
  const fs::path notes = dir_ / "supervised";
  fs::create_directories(notes);
  Child leftover("/usr/bin/perl", {"-e", kSupervisedLeftover, notes.string(), "300"},
                 {{mark.substr(0, eq), mark.substr(eq + 1)}});
  ASSERT_TRUE(leftover.started());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(notes / "armed"); }, 30s));
  Child next(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
  ASSERT_TRUE(next.started());
  testing::ok_value(next.call(1, "get_app_info"));
  const bool gone = test::wait_until([&] { return processes_with(mark).empty(); }, 2s);
  // What outlived the start is ended here, each by its pid, stopped first so that
  // it starts nothing more.
  test::wait_until(
      [&] {
        const std::vector<pid_t> left = processes_with(mark);
        for (const pid_t pid : left) ::kill(pid, SIGSTOP);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      30s);
  EXPECT_EQ(test::read_text(notes / "supervisor"), "") << "a leftover ran on while the start ended its fellows";
  EXPECT_TRUE(gone) << "a leftover outlived the start";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
}


// A leftover that hops to a new pid every millisecond or every few, its first
// process gone so that no live process leads its group, does not outlive the next
// start, whether SIGTERM ends it or not: the start holds and ends its whole group.
TEST_F(LeftoverChildren, ALeftoverThatHopsPidsFastIsEndedWithItsGroup) {
  const std::string mark = std::string(platform::kOwnerMarkVariable) + "=" +
                           platform::owner_mark_value(profile_, std::to_string(test::ended_process_id()) + "-1");
  const auto eq = mark.find('=');
  // The processes of the group that are not ended (a look at /proc: one that hops
  // fast is missed unless the group is held).
  const auto running_in = [](pid_t group) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const test::ProcessStat st = test::process_stat(static_cast<pid_t>(std::stol(name)));
      if (st.group == group && st.state != 0 && st.state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
  };
  struct Case {
    const char* name;
    const char* interval;
    bool deaf;
  };
  const Case cases[] = {{"every 1 ms", "0.001", false},
                        {"every 1 ms, deaf to SIGTERM", "0.001", true},
                        {"every 5 ms", "0.005", false},
                        {"every 5 ms, deaf to SIGTERM", "0.005", true}};
  int run = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
      const fs::path notes = dir_ / ("hopper-" + std::to_string(run++));
      fs::create_directories(notes);
      Child hopper("/usr/bin/perl", {"-e", kPidHopper, notes.string(), c.interval, c.deaf ? "1" : "0"},
                   {{mark.substr(0, eq), mark.substr(eq + 1)}});
      ASSERT_TRUE(hopper.started());
      const pid_t group = pid_in(notes / "group");
      ASSERT_GT(group, 1);
      // Whatever happens below, the hopper ends with the case, through the group it
      // made, whose id the sleeper keeps until it is killed after that.
      const struct GroupEnd {
        pid_t group;
        ~GroupEnd() { ::kill(-group, SIGKILL); }
      } group_end{group};
      // The group's first process has left (unreaped), the sleeper holds no mark,
      // and the hopper runs on (held for the look).
      ASSERT_TRUE(test::process_gone(group));
      ASSERT_TRUE(test::wait_until(
          [&] {
            const std::vector<pid_t> marked = processes_with(mark);
            return std::find(marked.begin(), marked.end(), hopper.pid()) == marked.end();
          },
          10s));
      ::kill(-group, SIGSTOP);
      const bool hopping = !running_in(group).empty();
      ::kill(-group, SIGCONT);
      ASSERT_TRUE(hopping);

      Child next(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
      ASSERT_TRUE(next.started());
      testing::ok_value(next.call(1, "get_app_info"));
      // Held, what is left of the group stays where a look finds it.
      const bool gone = test::wait_until(
          [&] {
            ::kill(-group, SIGSTOP);
            return running_in(group).empty();
          },
          2s);
      EXPECT_TRUE(gone) << "a leftover that hops pids outlived the start";
      next.close_stdin();
      EXPECT_EQ(next.wait(), 0);
    }
  }
}

// The group of a leftover whose leader is gone is not ended whole while it holds a
// process that the start keeps: one without the mark, none of whose ancestors is a
// leftover.
TEST_F(LeftoverChildren, AGroupThatHoldsAProcessTheStartKeepsIsNotEndedWhole) {
  write_script(dir_ / "group-without-leader", kGroupWithoutLeader);
  const fs::path notes = dir_ / "grouped";
  fs::create_directories(notes);
  Child session((dir_ / "group-without-leader").string(), {},
                {{"STANDIN_PIDS", notes.string()},
                 {std::string(platform::kOwnerMarkVariable),
                  platform::owner_mark_value(profile_, std::to_string(test::ended_process_id()) + "-1")}});
  ASSERT_TRUE(session.started());
  const pid_t group = pid_in(notes / "group");
  std::map<std::string, pid_t> pids;
  for (const char* who : {"marked", "unmarked"}) {
    pids[who] = pid_in(notes / who);
    ASSERT_GT(pids[who], 1) << who;
    started_.push_back(pids[who]);
    EXPECT_EQ(test::process_stat(pids[who]).group, group) << who;
  }
  ASSERT_TRUE(test::process_gone(group));

  Child next(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
  ASSERT_TRUE(next.started());
  testing::ok_value(next.call(1, "get_app_info"));
  EXPECT_TRUE(test::process_gone(pids["marked"])) << "the leftover was kept";
  EXPECT_TRUE(test::process_running(pids["unmarked"])) << "its group was ended whole";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
}

// A process that another profile's live run started, in the group of a leftover
// (its child, or only its group's member): the start ends the leftover and the
// rest of what it started, and neither that process nor what it started, and
// names only what it ended.
TEST_F(LeftoverChildren, AnotherLiveRunsProcessInALeftoversGroupIsKept) {
  const std::string mark(platform::kOwnerMarkVariable);
  const std::string stale = platform::owner_mark_value(profile_, std::to_string(test::ended_process_id()) + "-1");
  const std::string other = platform::owner_mark_value(dir_ / "other profile", platform::this_run_id());
  for (const char* how : {"child", "orphan"}) {
    SCOPED_TRACE(how);
    const fs::path notes = dir_ / how;
    fs::create_directories(notes);
    Child leftover("/usr/bin/perl", {"-e", kLeftoverWithAnotherRunsProcess, notes.string(), how, other},
                   {{mark, stale}});
    ASSERT_TRUE(leftover.started());
    std::map<std::string, pid_t> pids;
    for (const char* who : {"leftover", "fellow", "unmarked", "live", "live-child", "live-stale-child"}) {
      pids[who] = pid_in(notes / who);
      ASSERT_GT(pids[who], 1) << who;
      started_.push_back(pids[who]);
    }
    for (const char* who : {"fellow", "unmarked", "live", "live-child", "live-stale-child"})
      ASSERT_EQ(test::process_stat(pids[who]).group, pids["leftover"]) << who;
    ASSERT_EQ(test::process_stat(pids["live"]).parent == pids["leftover"], std::string(how) == "child");

    Child next(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
    ASSERT_TRUE(next.started());
    testing::ok_value(next.call(1, "get_app_info"));
    for (const char* who : {"leftover", "fellow", "unmarked"})
      EXPECT_TRUE(test::process_gone(pids[who])) << "the leftover's " << who << " still runs";
    for (const char* who : {"live", "live-child", "live-stale-child"})
      EXPECT_TRUE(test::process_running(pids[who])) << "the other run's " << who << " was ended";
    next.close_stdin();
    EXPECT_EQ(next.wait(), 0);
    std::string ended;
    while (const std::optional<std::string> line = next.err_line(5s))
      if (line->find("left running by an earlier run") != std::string::npos) ended += *line + "\n";
    for (const char* who : {"leftover", "fellow", "unmarked"})
      EXPECT_NE(ended.find("(pid " + std::to_string(pids[who]) + ")"), std::string::npos) << who << ":\n" << ended;
    for (const char* who : {"live", "live-child", "live-stale-child"})
      EXPECT_EQ(ended.find("(pid " + std::to_string(pids[who]) + ")"), std::string::npos) << who << ":\n" << ended;
  }
}

}  // namespace
}  // namespace quillet
