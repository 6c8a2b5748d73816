#include "platform/owned_children.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/sha256.h"
#include "platform/single_instance.h"
#include "platform/unique_fd.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

struct OwnerMark {
  std::mutex mu;
  pid_t run_pid = 0;  // the process the run id was made in
  std::string run_id;
  std::string profile_key;  // of the profile the children are marked for
  std::string entry;
};

// Whether children may still start: the exit's sweep closes it before it looks, and
// each start holds it open while it makes its child, so that no child comes into
// being behind the sweep.
struct ChildStarts {
  std::shared_mutex mu;
  bool closed = false;
  // Whether any child was started: without one, nothing can carry this run's mark.
  std::atomic<bool> any = false;
};

ChildStarts& child_starts() {
  static ChildStarts starts;
  return starts;
}

OwnerMark& owner_mark() {
  static OwnerMark mark;
  return mark;
}

// The profile's part of a mark.
std::string profile_mark_key(const fs::path& profile_dir) { return sha256_hex(profile_focus_key(profile_dir)); }

// `text` as a whole decimal number.
template <class Number>
bool whole_number(std::string_view text, Number& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// What /proc/<pid>/stat tells of one process.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;  // in clock ticks since boot
  std::string name;
};

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::string text;
  if (read_whole_file(proc_path(pid, "stat"), text) != 0) return std::nullopt;
  // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime …";
  // the name may hold spaces and parentheses, so it ends at the last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.name = text.substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  constexpr std::size_t kStartField = 19;  // starttime, counted from the state
  if (fields.size() <= kStartField || fields[0].empty()) return std::nullopt;
  st.state = fields[0][0];
  if (!whole_number(fields[1], st.ppid) || !whole_number(fields[2], st.pgrp) ||
      !whole_number(fields[kStartField], st.start))
    return std::nullopt;
  return st;
}

bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// A run id: the process's pid and start time, which no other process shares while
// it lives, so that a start can tell a run that still lives (it may have let go of
// the profile and still own children) from one that is gone.
std::string run_id_of(pid_t pid, unsigned long long start) {
  return std::to_string(pid) + "-" + std::to_string(start);
}

// This process's run id, made on first use (and again in a forked process).
std::string current_run_id(OwnerMark& mark) {
  if (mark.run_pid != ::getpid()) {
    mark.run_pid = ::getpid();
    const std::optional<ProcStat> self = read_proc_stat(mark.run_pid);
    mark.run_id = run_id_of(mark.run_pid, self ? self->start : 0);
  }
  return mark.run_id;
}

// Whether the run that `run_id` names still lives; an id that names no process
// names a run that is gone.
bool run_lives(std::string_view run_id) {
  const auto dash = run_id.find('-');
  if (dash == std::string_view::npos) return false;
  pid_t pid = 0;
  unsigned long long start = 0;
  if (!whole_number(run_id.substr(0, dash), pid) || !whole_number(run_id.substr(dash + 1), start) || pid <= 0)
    return false;
  const std::optional<ProcStat> st = read_proc_stat(pid);
  return st && st->start == start && !has_ended(st->state);
}

// The value of the first mark in the process's environment ("" when none). Only
// this user's processes are asked: reading another user's environment is not ours.
std::string proc_mark(pid_t pid) {
  std::string environ_text;
  if (read_whole_file(proc_path(pid, "environ"), environ_text) != 0) return {};
  for (std::size_t at = 0; at < environ_text.size();) {
    std::size_t end = environ_text.find('\0', at);
    if (end == std::string::npos) end = environ_text.size();
    const std::string_view entry(environ_text.data() + at, end - at);
    if (is_owner_mark_entry(entry)) return std::string(entry.substr(kOwnerMarkVariable.size() + 1));
    at = end + 1;
  }
  return {};
}

struct Leftover {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string name;
  UniqueFd pidfd;  // -1 where the kernel has none: then kill() after a fresh look
  bool looked = false;     // seen again at the first signal
  bool signalled = false;  // some signal reached it
  bool ended = false;      // gone, or no more signals to send it
  std::string failure;     // why a signal failed, when it did
};

// What a start never ends: the marks of this run and of the run whose mark this
// process itself carries (a shell or launcher that inherited a stale mark passed it
// on to this start; what carries it beside this process is that shell's, not a
// leftover), and this process's ancestors, whatever mark they carry.
struct Spared {
  std::string profile_key;
  std::set<std::string, std::less<>> runs;
  std::set<pid_t> ancestors;
  // Set by the exit: what carries this profile's mark of this run (the program's
  // own) is what goes, and this process keeps none of what it started.
  std::optional<std::string> own_run;
};

Spared spared_by(const std::string& profile_key, const std::string& own_run) {
  Spared spared;
  spared.profile_key = profile_key;
  spared.runs.insert(own_run);
  // Read from /proc: what the process was started with, whatever it did to its
  // environment since.
  const std::string inherited = proc_mark(::getpid());
  if (inherited.size() > profile_key.size() && inherited.compare(0, profile_key.size(), profile_key) == 0 &&
      inherited[profile_key.size()] == ':')
    spared.runs.insert(inherited.substr(profile_key.size() + 1));
  // Bounded, so that a loop of parents (a pid namespace's view) cannot hang the start.
  pid_t pid = ::getppid();
  for (int depth = 0; pid > 1 && depth < 4096 && spared.ancestors.insert(pid).second; ++depth) {
    const std::optional<ProcStat> st = read_proc_stat(pid);
    if (!st) break;
    pid = st->ppid;
  }
  return spared;
}

// One process the scan chose, as it saw it.
struct Found {
  pid_t pid = 0;
  const ProcStat* stat = nullptr;
};

// A number the kernel shows in a file of /proc/sys/kernel ("<digits>\n").
std::optional<pid_t> kernel_pid_setting(const char* name) {
  std::string text;
  if (read_whole_file(std::string("/proc/sys/kernel/") + name, text) != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  pid_t value = 0;
  if (!whole_number(text, value) || value < 0) return std::nullopt;
  return value;
}

// Each process that /proc lists now, by its id.
void for_each_listed_process(const std::function<void(pid_t)>& each) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (whole_number(it->path().filename().string(), pid)) each(pid);
  }
}

// Calls `each` with the id of every process that /proc lists, then with every id
// handed out since the listing began, looked up by number until no new one is
// handed out: a process that forks and leaves every millisecond has left the pid a
// listing showed by the time it is read, and its next pid may lie where the listing
// has passed (once the ids have wrapped around, new ones go between old ones). By
// their ids the newest processes are reached within microseconds of their start.
// Bounded, so that a fork bomb cannot hold the start; a jump past the bound of one
// look (the counter set by hand, as a checkpoint restore does) is not followed.
void for_each_process_id(const std::function<void(pid_t)>& each) {
  constexpr int kRounds = 64;
  constexpr pid_t kLookBound = 65536;
  std::optional<pid_t> last = kernel_pid_setting("ns_last_pid");
  std::set<pid_t> listed;
  for_each_listed_process([&](pid_t pid) {
    listed.insert(pid);
    each(pid);
  });
  const std::optional<pid_t> limit = kernel_pid_setting("pid_max");
  if (!last || !limit || *last >= *limit) return;
  for (int round = 0; round < kRounds; ++round) {
    const std::optional<pid_t> now = kernel_pid_setting("ns_last_pid");
    if (!now || *now == *last || *now >= *limit) return;
    if ((*now - *last + *limit) % *limit > kLookBound) return;
    for (pid_t pid = *last; pid != *now;) {
      pid = pid + 1 >= *limit ? 1 : pid + 1;
      if (!listed.contains(pid)) each(pid);
    }
    last = now;
  }
}

// What a mark makes of the process that carries it.
enum class MarkKind {
  none,      // no mark, or one of another profile's run that is gone
  kept,      // a run that lives, of whatever profile, or one the start spares
  leftover,  // this profile's, of a run that is gone
};

// The processes to end now: those of this user marked for the profile by a run
// that is gone, their descendants and the members of the groups they lead; never
// a spared one, nor one that carries a live run's mark (another profile's
// included) or descends from one: what that run started is its own, wherever it
// lies. `on_found` hears each marked one the moment the scan reads its mark (so
// that it can be held before it forks again), then each one chosen through it.
// `on_group` then hears the process group of each marked one that holds nothing
// the scan keeps (no process it did not choose, of whatever user, nor this
// process), its leader alive or not: held and ended whole, it takes with it what
// its members start after the scan looked, as one that forks and leaves does
// every few milliseconds.
void find_leftovers(const Spared& spared, const std::function<void(const Found&)>& on_found,
                    const std::function<void(pid_t)>& on_group) {
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::map<pid_t, ProcStat> ours;
  // Every live process seen, of whatever user, by its group: pid and start.
  std::map<pid_t, std::vector<std::pair<pid_t, unsigned long long>>> grouped;
  std::set<pid_t> marked;
  // Of this user, left out with all they started: each carries a kept mark or,
  // marked as a leftover, descends from one that does.
  std::set<pid_t> kept;
  std::map<std::string, bool, std::less<>> live_runs;
  const auto judge = [&](pid_t pid) {
    const std::string mark = proc_mark(pid);
    const auto colon = mark.find(':');
    if (colon == std::string::npos) return MarkKind::none;
    const std::string run = mark.substr(colon + 1);
    const bool this_profile = mark.compare(0, colon, spared.profile_key) == 0;
    if (spared.own_run) {
      if (this_profile && run == *spared.own_run) return MarkKind::leftover;
    } else if (this_profile && spared.runs.contains(run)) {
      return MarkKind::kept;
    }
    auto known = live_runs.find(run);
    if (known == live_runs.end()) known = live_runs.emplace(run, run_lives(run)).first;
    if (known->second) return MarkKind::kept;
    // At the exit an earlier run's is no target: the next start's, or a launcher's.
    return this_profile && !spared.own_run ? MarkKind::leftover : MarkKind::none;
  };
  // Whether `parent` or one of its ancestors carries a kept mark; asked while the
  // scan runs, before a marked one is held, so the walk reads /proc itself.
  // Bounded, so that a loop of parents (a pid namespace's view) cannot hang the start.
  std::map<pid_t, bool> under_kept;
  const auto descends_from_kept = [&](pid_t parent) {
    std::vector<pid_t> walked;
    bool found = false;
    for (int depth = 0; parent > 1 && depth < 4096; ++depth) {
      // At the exit, what this process started is not kept by what it descends from.
      if (spared.own_run && parent == self) break;
      if (const auto memo = under_kept.find(parent); memo != under_kept.end()) {
        found = memo->second;
        break;
      }
      walked.push_back(parent);
      const std::optional<ProcStat> st = read_proc_stat(parent);
      if (!st || has_ended(st->state)) break;
      if (judge(parent) == MarkKind::kept) {
        found = true;
        break;
      }
      parent = st->ppid;
    }
    for (const pid_t pid : walked) under_kept[pid] = found;
    return found;
  };
  for_each_process_id([&](pid_t pid) {
    if (pid <= 1 || pid == self) return;
    std::optional<ProcStat> st = read_proc_stat(pid);
    if (!st || has_ended(st->state)) return;
    grouped[st->pgrp].emplace_back(pid, st->start);
    struct stat owner {};
    if (::stat(proc_path(pid, "").c_str(), &owner) != 0 || owner.st_uid != uid) return;
    const ProcStat& seen = ours.insert_or_assign(pid, std::move(*st)).first->second;
    const MarkKind kind = judge(pid);
    if (kind == MarkKind::none || spared.ancestors.contains(pid)) {
      // An ancestor of this process is never ended; one that carries a kept mark
      // keeps what it started too.
      if (kind == MarkKind::kept) kept.insert(pid);
      return;
    }
    if (kind == MarkKind::kept || descends_from_kept(seen.ppid)) {
      kept.insert(pid);
      return;
    }
    marked.insert(pid);
    on_found({pid, &seen});
  });

  std::map<pid_t, std::vector<pid_t>> children, members;
  for (const auto& [pid, st] : ours) {
    children[st.ppid].push_back(pid);
    if (st.pgrp != pid) members[st.pgrp].push_back(pid);
  }
  // What the kept ones started is theirs, whatever mark it carries, even where it
  // shares a leftover's group.
  std::set<pid_t> left_out;
  for (std::vector<pid_t> below(kept.begin(), kept.end()); !below.empty();) {
    const pid_t pid = below.back();
    below.pop_back();
    if (!left_out.insert(pid).second) continue;
    for (const pid_t child : children[pid]) below.push_back(child);
  }
  std::set<pid_t> chosen;
  std::vector<pid_t> pending(marked.begin(), marked.end());
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (spared.ancestors.contains(pid) || left_out.contains(pid) || !chosen.insert(pid).second) continue;
    if (!marked.contains(pid)) on_found({pid, &ours.at(pid)});
    for (pid_t child : children[pid]) pending.push_back(child);
    if (ours.at(pid).pgrp == pid)
      for (pid_t member : members[pid]) pending.push_back(member);
  }

  // A process the scan saw but did not choose keeps its group unless it has ended
  // since: one that forks and leaves may be gone between the reads of its state and
  // of its mark.
  const auto keeps = [&chosen](const std::pair<pid_t, unsigned long long>& seen) {
    if (chosen.contains(seen.first)) return false;
    const std::optional<ProcStat> st = read_proc_stat(seen.first);
    return st && st->start == seen.second && !has_ended(st->state);
  };
  std::set<pid_t> groups;
  for (pid_t pid : marked) groups.insert(ours.at(pid).pgrp);
  for (pid_t group : groups) {
    if (group <= 1 || group == ::getpgrp()) continue;
    const auto& in_group = grouped[group];
    if (std::none_of(in_group.begin(), in_group.end(), keeps)) on_group(group);
  }
}

// Still the process that the scan saw (same pid, same start), and not ended.
bool still_running(const Leftover& leftover) {
  std::optional<ProcStat> st = read_proc_stat(leftover.pid);
  return st && st->start == leftover.start && !has_ended(st->state);
}

// Signals the process the scan saw, never one that took its pid since: its pidfd
// is opened at the first signal and the process seen again once it is held. A
// process gone meanwhile ends its entry; a failure other than that is kept.
void signal_leftover(Leftover& leftover, int signal) {
  if (leftover.ended || leftover.pid <= 1) return;
  if (!leftover.looked) {
    leftover.looked = true;
    // Called directly: glibc's declaration of pidfd_open lacks C linkage in C++.
    leftover.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, leftover.pid, 0)));
    const int open_error = leftover.pidfd ? 0 : errno;
    if (open_error != 0 && open_error != ENOSYS) {
      if (open_error != ESRCH) leftover.failure = io_error_to_string(open_error);
      leftover.ended = true;
      return;
    }
    if (!still_running(leftover)) {
      leftover.ended = true;
      return;
    }
  } else if (!leftover.pidfd && !still_running(leftover)) {
    leftover.ended = true;
    return;
  }
  const long sent = leftover.pidfd ? ::syscall(SYS_pidfd_send_signal, leftover.pidfd.get(), signal, nullptr, 0)
                                   : ::kill(leftover.pid, signal);
  if (sent == 0) {
    leftover.signalled = true;
    return;
  }
  if (errno != ESRCH) leftover.failure = io_error_to_string(errno);
  leftover.ended = true;
}

bool leftover_gone(const Leftover& leftover) {
  if (leftover.pidfd) {
    pollfd fd{leftover.pidfd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) != 0;
  }
  return !still_running(leftover);
}

// Waits until every target has ended or `bound` has passed; marks those ended.
void wait_for_ends(std::vector<Leftover>& targets, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<pollfd> fds;
    bool left = false;
    for (Leftover& target : targets) {
      if (target.ended) continue;
      if (leftover_gone(target)) {
        target.ended = true;
        continue;
      }
      left = true;
      if (target.pidfd) fds.push_back({target.pidfd.get(), POLLIN, 0});
    }
    const auto now = std::chrono::steady_clock::now();
    if (!left || now >= deadline) return;
    // A pidfd turns readable when its process ends; without pidfds, a short sleep.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(remaining.count(), 20)));
  }
}

// How a sweep goes about it: the grace a SIGTERM gets (none: killed at once), the
// wait for a SIGKILL to be seen (a process in uninterruptible sleep ends only when
// its I/O does), and what the log says of the processes it ends.
struct SweepRule {
  std::chrono::milliseconds grace;
  std::chrono::milliseconds kill_wait;
  std::string_view why;
};

// Ends what `spared` makes a target, as end_leftover_children tells.
void end_marked(const Spared& spared, const SweepRule& rule, const std::function<void(std::string_view)>& log) {
  constexpr int kScans = 3;
  // Scans of one hold: each stops what the one before found, so a few suffice even
  // for a chain of forks; the bound keeps a sweep from spinning on a fork bomb.
  constexpr int kHoldScans = 64;

  std::vector<Leftover> targets;
  // Takes a process the scan found, once: signalled at once, so that one that forks
  // and leaves (a new pid every few milliseconds) is caught before it moves on.
  // Whether it was new.
  const auto take = [&targets](const Found& found, int signal) {
    for (const Leftover& known : targets)
      if (known.pid == found.pid && known.start == found.stat->start) return false;
    Leftover& leftover = targets.emplace_back();
    leftover.pid = found.pid;
    leftover.start = found.stat->start;
    leftover.name = found.stat->name;
    signal_leftover(leftover, signal);
    return true;
  };

  // The groups the latest scan held whole (find_leftovers' on_group). A group is
  // signalled only on the word of the scan just made: its members are held from
  // then on, so none can leave and free its id for another process's group.
  std::set<pid_t> groups;
  const auto hold_group = [&groups](pid_t group) {
    if (::kill(-group, SIGSTOP) == 0) groups.insert(group);
  };
  const auto scan = [&](const std::function<void(const Found&)>& on_found) {
    groups.clear();
    find_leftovers(spared, on_found, hold_group);
  };
  const auto signal_groups = [&groups](int signal) {
    for (const pid_t group : groups) ::kill(-group, signal);
  };

  // First asked to end, so that a connector can close the browser it drives. Each is
  // held still the moment the scan finds it: one that ended during the scan would
  // hand its children to init, out of sight of the rest of the scan. Once the scan
  // has seen them all, all are asked at once and let go.
  scan([&](const Found& found) { take(found, SIGSTOP); });
  if (targets.empty()) return;
  if (rule.grace.count() > 0) {
    for (Leftover& target : targets) {
      signal_leftover(target, SIGTERM);
      signal_leftover(target, SIGCONT);
    }
    signal_groups(SIGTERM);
    signal_groups(SIGCONT);
    wait_for_ends(targets, rule.grace);
  }

  for (int round = 0; round < kScans; ++round) {
    // What is left is held still (SIGSTOP) and looked for again until a scan finds
    // nothing new: a stopped process starts no other, and what it started before
    // is there to be found beside it. Then everything held is killed.
    bool left = false;
    for (Leftover& target : targets) {
      signal_leftover(target, SIGSTOP);
      left = left || !target.ended;
    }
    for (int hold = 0; hold < kHoldScans; ++hold) {
      bool found_new = false;
      scan([&](const Found& found) { found_new = take(found, SIGSTOP) || found_new; });
      if (!found_new) break;
      left = true;
    }
    if (!left && groups.empty()) break;
    for (Leftover& target : targets) signal_leftover(target, SIGKILL);
    signal_groups(SIGKILL);
    wait_for_ends(targets, rule.kill_wait);
  }
  if (!log) return;
  for (const Leftover& target : targets) {
    const std::string who = target.name + " (pid " + std::to_string(target.pid) + ")";
    const std::string why(rule.why);
    if (!target.failure.empty())
      log("Could not end " + who + ", " + why + ": " + target.failure);
    else if (!target.ended)
      log("Could not end " + who + ", " + why + ": still running");
    else if (target.signalled)
      log("Ended " + who + ", " + why);
  }
}

}  // namespace

std::string owner_mark_value(const fs::path& profile_dir, std::string_view run_id) {
  std::string value = profile_mark_key(profile_dir);
  value += ':';
  value += run_id;
  return value;
}

std::string this_run_id() {
  OwnerMark& mark = owner_mark();
  std::lock_guard lock(mark.mu);
  return current_run_id(mark);
}

std::chrono::system_clock::time_point this_run_start_time() {
  const std::optional<ProcStat> self = read_proc_stat(::getpid());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{}, since_boot{};
  if (!self || ticks_per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
    return std::chrono::system_clock::time_point::min();
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The start counts from the boot, as CLOCK_BOOTTIME does.
  const nanoseconds boot_at = seconds(now.tv_sec - since_boot.tv_sec) + nanoseconds(now.tv_nsec - since_boot.tv_nsec);
  const nanoseconds started = boot_at + seconds(self->start / ticks_per_second) +
                              nanoseconds((self->start % ticks_per_second) * 1'000'000'000LL / ticks_per_second);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(started));
}

void mark_children_for(const fs::path& profile_dir) {
  OwnerMark& mark = owner_mark();
  std::lock_guard lock(mark.mu);
  mark.profile_key = profile_mark_key(profile_dir);
  mark.entry = std::string(kOwnerMarkVariable) + "=" + owner_mark_value(profile_dir, current_run_id(mark));
}

std::string owner_mark_entry() {
  OwnerMark& mark = owner_mark();
  std::lock_guard lock(mark.mu);
  // A forked process that has not marked its own children passes on no mark of
  // the process it came from.
  if (mark.run_pid != ::getpid()) return {};
  return mark.entry;
}

bool is_owner_mark_entry(std::string_view entry) {
  return entry.starts_with(kOwnerMarkVariable) && entry.size() > kOwnerMarkVariable.size() &&
         entry[kOwnerMarkVariable.size()] == '=';
}

std::vector<ProcessLook> processes_of_no_live_run(const std::function<bool(const ProcessLook&)>& wanted) {
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::vector<ProcessLook> found;
  for_each_listed_process([&](pid_t pid) {
    if (pid <= 1 || pid == self) return;
    struct stat owner {};
    if (::stat(proc_path(pid, "").c_str(), &owner) != 0 || owner.st_uid != uid) return;
    const std::optional<ProcStat> st = read_proc_stat(pid);
    if (!st || has_ended(st->state)) return;
    ProcessLook look;
    look.pid = pid;
    look.name = st->name;
    std::error_code link_ec;
    look.executable = fs::read_symlink(proc_path(pid, "exe"), link_ec);
    std::string cmdline;
    if (read_whole_file(proc_path(pid, "cmdline"), cmdline) != 0) return;
    for (std::size_t at = 0; at < cmdline.size();) {
      std::size_t stop = cmdline.find('\0', at);
      if (stop == std::string::npos) stop = cmdline.size();
      look.arguments.emplace_back(cmdline, at, stop - at);
      at = stop + 1;
    }
    if (!wanted(look)) return;
    const std::string mark = proc_mark(pid);
    const auto colon = mark.find(':');
    if (colon != std::string::npos && run_lives(std::string_view(mark).substr(colon + 1))) return;
    found.push_back(std::move(look));
  });
  return found;
}

void end_leftover_children(const fs::path& profile_dir, const std::function<void(std::string_view)>& log) {
  end_marked(spared_by(profile_mark_key(profile_dir), this_run_id()),
             {std::chrono::milliseconds(2000), std::chrono::milliseconds(1000),
              "left running by an earlier run of this profile"},
             log);
}

bool start_child_unless_leaving(const std::function<void()>& start) {
  ChildStarts& starts = child_starts();
  std::shared_lock open(starts.mu);
  if (starts.closed) return false;
  starts.any = true;
  start();
  return true;
}

void end_own_children(const std::function<void(std::string_view)>& log) {
  std::string profile_key, run_id;
  {
    OwnerMark& mark = owner_mark();
    std::lock_guard lock(mark.mu);
    // Nothing marked, nothing to look for: no child of this run can carry a mark.
    if (mark.entry.empty() || mark.run_pid != ::getpid()) return;
    profile_key = mark.profile_key;
    run_id = mark.run_id;
  }
  {
    ChildStarts& starts = child_starts();
    std::unique_lock closing(starts.mu);
    starts.closed = true;
    if (!starts.any) return;
  }
  Spared spared = spared_by(profile_key, run_id);
  spared.own_run = run_id;
  // Killed at once, as the exit stops connectors and tools; the short waits keep
  // the exit within its bound even where a process hangs in its I/O.
  end_marked(spared,
             {std::chrono::milliseconds(0), std::chrono::milliseconds(200), "still running at the program's exit"},
             log);
}

void end_process_group_leftovers(pid_t group, std::chrono::milliseconds grace) {
  constexpr std::chrono::milliseconds kKillWait{1000};
  if (group <= 1 || group == ::getpgrp()) return;
  // The group's id is its ended leader's until that is reaped: what is in the group
  // now is what the leader left, and a signal to the group reaches nothing else.
  std::vector<Leftover> members;
  for_each_listed_process([&](pid_t pid) {
    if (pid == group) return;
    const std::optional<ProcStat> st = read_proc_stat(pid);
    if (!st || st->pgrp != group || has_ended(st->state)) return;
    Leftover& member = members.emplace_back();
    member.pid = pid;
    member.start = st->start;
    member.name = st->name;
  });
  if (members.empty()) return;
  // Asked first, so that a browser the connector left can close; a stopped one is
  // let go to hear it. Each member seen is held by a pidfd, through which its end
  // is waited for; members started since the look get the group's signals.
  for (Leftover& member : members) signal_leftover(member, SIGTERM);
  ::kill(-group, SIGTERM);
  ::kill(-group, SIGCONT);
  wait_for_ends(members, grace);
  ::kill(-group, SIGKILL);
  wait_for_ends(members, kKillWait);
}

}  // namespace quillet::platform
