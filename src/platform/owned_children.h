#pragma once
// The children this program starts for a profile carry a mark in their
// environment, which their own children inherit: the profile they work for and
// the run of the program (one process) that started them. The program's end ends
// what of its own is still running by that mark (end_own_children). A kill of the
// program leaves them running with nothing to end them, so the next start of that
// profile ends what carries the mark of an earlier run that is gone, with the
// children of those, and nothing else: no process of a run that lives (this one, or one that
// has let go of the profile, or another profile's), nor what such a process
// started, even where it lies below a leftover or in a leftover's group; nothing
// of another user; and of what carries no mark, only what a leftover started or
// leads. What the program hands to the desktop (spawn_detached) is the user's
// and never carries the mark. A shell or launcher that inherited a mark
// hands it to the program it starts: a start that carries its profile's mark of
// a run takes nothing of that run for a leftover, and never ends its own
// ancestors.
//
// Out of reach: a process whose environment no longer holds the mark (cleared or
// replaced, or overwritten in place as some programs do for their process title)
// once every marked ancestor and its group's marked leader are gone; one of
// another user or not dumpable (its /proc entry belongs to root), such as a
// set-user-ID helper; one in another PID namespace (a sandbox).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

inline constexpr std::string_view kOwnerMarkVariable = "QUILLET_OWNER_RUN";

// The mark's value for a child of run `run_id` working for `profile_dir`: the
// SHA-256 of the profile's focus key (its real path), ':', the run id (the run's
// pid and start time, "<pid>-<clock ticks since boot>").
std::string owner_mark_value(const std::filesystem::path& profile_dir, std::string_view run_id);

// This process's run id.
std::string this_run_id();

// When this process started, by the system clock: its start time in /proc, which
// counts whole clock ticks, so at most a tick early. The clock's earliest time when
// it cannot be read.
std::chrono::system_clock::time_point this_run_start_time();

// From now on every child started through ChildProcess::spawn carries the mark of
// `profile_dir` and of this run. A forked process is a run of its own.
void mark_children_for(const std::filesystem::path& profile_dir);

// "NAME=value" of the mark children get now; empty while none is set.
std::string owner_mark_entry();

// Whether an environment entry ("NAME=value") is a mark: a child gets this run's
// mark or none, never one it would inherit.
bool is_owner_mark_entry(std::string_view entry);

// Ends every process of this user that carries the mark of `profile_dir` from a run
// that is gone, every process such a one started (its descendants, whatever their
// environment) and the members of a group it leads, but for what carries the mark
// of a run that lives (of whatever profile) and what that started: SIGTERM first, so a connector can
// close the browser it drives; after up to 2 s SIGKILL to what is left. Each target
// is signalled through a pidfd opened once its start time was seen again, so a pid
// used again meanwhile is never signalled. What outlives the SIGTERM is stopped
// (SIGSTOP) as soon as a scan sees it and looked for again until nothing new turns
// up, and only then killed: nothing of it runs on while its fellows are killed (a
// supervisor cannot restart its worker). The process group of each marked one, its
// leader alive or not, is held and signalled whole with them unless the scan saw a
// process in it that the sweep keeps (of whatever user): one that made a session of
// its own and then forks and leaves, a new pid every millisecond, cannot outrun the
// sweep. A group is signalled only on the word of the scan just made, its members
// held since. Never this process's ancestors, nor what carries the mark this process
// inherited, nor this process's group. For the start-up, once the
// profile lock is held (no other run of the profile lives) and before anything of the
// profile is repaired. Each process ended, and each that could not be, is reported to
// `log`.
void end_leftover_children(const std::filesystem::path& profile_dir,
                           const std::function<void(std::string_view)>& log);

// Runs `start`, the making of one child (ChildProcess::spawn), unless the exit's
// sweep below has begun, and then returns false: a child made meanwhile would be
// out of the sweep's sight, and one made after it would outlive the program.
bool start_child_unless_leaving(const std::function<void()>& start);

// The program's last step, at its end and at its exit's bound: from now on no child
// starts (start_child_unless_leaving), and every process that carries this run's
// mark ends, with what such a one started and the members of a group it leads,
// chosen and held as end_leftover_children chooses and holds an earlier run's, but
// killed at once (the exit stops connectors and tools at once), within a second
// even of a process that hangs in its I/O. So nothing the program started outlives
// it: not a connector started as the exit came, nor what a connector or a tool put
// in a group or a session of its own. What carries another run's mark or none is
// not touched; nothing is done while no mark is set (mark_children_for). Each
// process ended, and each that could not be, is reported to `log`.
void end_own_children(const std::function<void(std::string_view)>& log);

// What is still in the process group `group` once its leader, a child of this
// process, has ended and before it is reaped (while the group's id is that child's
// and no other process's): asked to end (SIGTERM, so that a browser it left can
// close), after up to `grace` killed, and waited for a moment. Returns at once when
// the leader left nothing in its group.
void end_process_group_leftovers(pid_t group, std::chrono::milliseconds grace);

// A process as /proc shows it.
struct ProcessLook {
  pid_t pid = 0;
  std::string name;                    // the kernel's name of it: its program's file name, cut to 15 bytes
  std::filesystem::path executable;    // what it runs (a script's interpreter); empty when unreadable
  std::vector<std::string> arguments;  // its command line, the program first
};

// The live processes of this user that `wanted` picks and that no live run of this
// program owns: they carry no mark (started outside it) or the mark of a run that
// is gone (left running by a kill), of whatever profile. `wanted` sees each one
// before its mark is read. Never this process; another user's processes and those
// whose /proc entry is hidden are not looked at.
std::vector<ProcessLook> processes_of_no_live_run(const std::function<bool(const ProcessLook&)>& wanted);

}  // namespace quillet::platform
