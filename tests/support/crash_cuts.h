#pragma once
// Breaks an operation of the program at its durable steps and checks what the
// program makes of the files it leaves, in four modes:
//   cut           a power cut at step N;
//   recovery cut  a power cut at step N, then another at each durable step of the
//                 next start's recovery, then a clean start;
//   no space      step N and every step after it fail with ENOSPC until the
//                 operation has ended; then the disk works again;
//   I/O error     the same with EIO.
//
// Each run is made in child processes, on a fresh copy of one prepared fixture at
// one path (the catalog names its files by full path). For a cut:
//   1. the program starts on the copy with a CuttingFileIo as its seam, the seam is
//      armed, and the operation runs until the seam cuts it at step N;
//   2. what the child had started (ExifTool, Node) is killed;
//   3. the program starts again on the same profile with the real seam: the profile
//      open, the recovery guard, the start-up repair and `initialize_app`;
//   4. each thing the operation observes must be as before the operation or as after
//      it, the operation's invariants must hold, and running it again must succeed.
// Each operation is cut once more past its last step, once it has answered: what
// it left unflushed is lost too. A recovery cut arms a second seam before step 3
// and cuts the start there, at its steps in turn and past its last, before the
// clean start of step 3 (whose checks do not run the operation again). A failed
// step is checked in the process that met it (the operation's failure names the
// cause, each thing reads as before or as after, the invariants hold with what the
// program noted to catch up, and the operation succeeds when tried again), and
// after a restart of a second such process (steps 3 and 4).
// Before and after are what the restarted program observes on an untouched copy and
// after an unbroken run.
//
// The suite breaks each operation at a sample of its steps (chosen_steps), and
// cuts a sample of each distinct recovery those cuts lead to (one whose own steps
// no earlier cut's recovery took); a failed step is checked at once for one errno
// and after a restart for the other, in turn, both taking the same ways through
// the program. QUILLET_CRASH_EVERY_STEP=1, which scripts/crash_test sets, takes
// every step of every mode: every cut, every step of each distinct recovery after
// them, both checks of each failed step. QUILLET_CRASH_MODES ("cut,no space") runs
// only those modes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/value.h"

namespace quillet {
class Services;
namespace shell {
class App;
class Host;
}  // namespace shell
}  // namespace quillet

namespace quillet::test::crash {

// A failed expectation inside a child; the harness reports its text.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws a Failure with `what` unless `ok`.
void expect(bool ok, std::string_view what);

// The program as its entry starts it (Services, App, setup_app) on the profile
// root/"profile", with `io` as its seam (empty: the real file system). Its
// environment is this process's with the user's folders (configuration, data,
// cache) under root, so the protection key and the trash go with the fixture.
// The start-up's background re-apply of delivery results has ended when the
// constructor returns. Ends as the program ends.
class Program {
 public:
  explicit Program(const std::filesystem::path& root, std::shared_ptr<FileIo> io = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs a command's entry of any mode in this thread; its JSON reply, or a Failure
  // naming the command and its error.
  std::string call(std::string_view name, std::string_view args = "{}");
  // The same, parsed.
  json::Value value(std::string_view name, std::string_view args = "{}");
  // The error text of a call that must fail.
  std::string error(std::string_view name, std::string_view args = "{}");
  Services& services();
  shell::App& app();

 private:
  int null_fd_ = -1;
  std::unique_ptr<Services> services_;
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<shell::App> app_;
};

// What the restarted program sees, one entry per thing that must be whole: a user
// file's place and bytes, a read-back title, a catalog row, a key's name.
using State = std::map<std::string, std::string>;

struct Operation {
  std::string name;
  // Where the state comes from, said once per operation: "power loss" for what goes
  // through the seam, "process death" for what SQLite, ExifTool or the trash write.
  std::string crash_model;
  // Builds the fixture under `root` (the profile is root/"profile").
  std::function<void(Program&, const std::filesystem::path& root)> prepare;
  // The calls whose durable steps are cut; a Failure naming the error when one of
  // them fails, or when its reply reports an item that failed.
  std::function<void(Program&, const std::filesystem::path& root)> run;
  std::function<State(Program&, const std::filesystem::path& root)> observe;
  // What must hold whatever the cut (the catalog and the sidecars agree, the registry
  // names an installed version); a Failure when it does not.
  std::function<void(Program&, const std::filesystem::path& root)> check = {};
  // Run on each start of the program after `initialize_app`, before what the start
  // is for: a start-up of the operation's own, as the harness's self-tests give to
  // check that the recovery cuts find what a recovery leaves unflushed. None for
  // the program's own operations, whose start-up is the program's.
  std::function<void(Program&, const std::filesystem::path& root)> at_start = {};
  // Run after the check on the restarted program, and in the process whose
  // operation met a failing disk once it works again: nothing left blocks doing
  // the operation again. Empty: `run` itself.
  std::function<void(Program&, const std::filesystem::path& root)> again = {};
  // The coded error ("quillet:<code>|") the failure must give when the disk fails
  // from step `n` of `steps` ("<op> <path>", 1-based) on: that of the first of them
  // whose failure the operation answers (a best-effort folder flush it goes past is
  // not one). `steps` are those of the run that met the fault, in the order it took
  // them, which need not be the unbroken run's. Empty: the failure need only name
  // the cause.
  std::function<std::string(const std::vector<std::string>& steps, std::size_t n)> fault_code = {};
};

// One durable step as the seam records it ("<op> <path>"): its call (write,
// rename, flush_folder, commit, ...) and the path it acts on, empty for a catalog
// commit; with those of the step before it, which tell a catalog commit's part
// (empty for the first step).
struct Step {
  std::string op;
  std::filesystem::path path;
  std::string op_before;
  std::filesystem::path path_before;
};

// What an operation answers when the disk fails at one of its steps: the coded
// error ("quillet:<code>|"), "" where it answers with no code of its own (the
// failure need only name the cause), or nothing where it goes past the failure
// (a best-effort folder flush).
using StepCode = std::function<std::optional<std::string>(const Step& step)>;

// An Operation's fault_code from what each step answers: that of the first step
// from n on that the operation does not go past.
std::function<std::string(const std::vector<std::string>& steps, std::size_t n)> first_answered(StepCode code);

enum class Mode { cut, recovery_cut, no_space, io_error };
// "cut", "recovery cut", "no space", "I/O error".
std::string_view mode_name(Mode mode);

struct CutReport {
  std::size_t steps = 0;       // durable steps of an unbroken run
  std::size_t cuts = 0;        // runs broken: at a step of the operation, or (recovery cut) of a recovery
  std::size_t first_cuts = 0;  // recovery cut: the operation's cuts whose recovery was cut
  std::size_t repeats = 0;     // breaks that left a disk an earlier one left, whose start was not checked again
  std::vector<std::string> failures;
};

// True when QUILLET_CRASH_EVERY_STEP is set (not "0"): every step of every mode.
bool every_step();

// A sample of these "<op> <path>" steps, 1-based and ascending: the first and the
// last, the first of each kind (its op; for a commit, also the op before it), and
// `spread` more spaced evenly between.
std::vector<std::size_t> chosen_steps(const std::vector<std::string>& steps, std::size_t spread);

// Every step, or the suite's sample (which every_step() makes every step).
enum class Steps { sample, every };

// Breaks `operation` in `mode` at its steps and prints one line of what it did.
CutReport break_at_steps(const Operation& operation, Mode mode, Steps steps = Steps::sample);

// Breaks `operation` in every mode and reports each failure to the running test (an
// operation that reaches no step is one). The fixture is prepared once.
void expect_whole_in_every_mode(const Operation& operation);

// True in the checks of the process whose operation met the failing disk: what the
// program has noted to catch up (a sidecar, a receipt) may lag there.
bool right_after_a_fault();

// An observed value the program has noted to catch up at its next start (an
// asset's receipt left unapplied under its pending marker): only right after a
// failing disk, where it is accepted; everywhere else it must read as before or
// as after.
std::string noted_to_catch_up(const std::string& value);

// A journal of a file change (a move, a delete, a copy, a compound write, a folder
// rename's marker) is left for the next file change or start to finish or roll back.
bool file_change_pending(Program& program);

// The asset is noted in the profile's sidecar republish journal on disk, which the
// next start republishes (a journal that does not read stands for every asset).
bool noted_for_republish(Program& program, const std::string& asset_id);

// What `compute` gives for `key`, worked out once for all the runs of one operation:
// an observation that depends on nothing but what the key names (a file's bytes at
// its path) is not paid again in each child that meets the same bytes. A Failure
// from `compute` is not remembered.
std::string remembered(const std::string& key, const std::function<std::string()>& compute);

// Helpers for observations.
std::string file_digest(const std::filesystem::path& path);  // "missing", or size and hash
std::string join(const std::vector<std::string>& parts, std::string_view sep = "|");

}  // namespace quillet::test::crash
