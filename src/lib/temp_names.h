#pragma once
// What the names of the program's temporary files hold so that a sweep can tell
// what a killed writer left from what a live one is writing: a UUID and the
// writer's process id, each spelt as the program spells it; and whether that
// writer may still be writing.

#include <optional>
#include <string_view>

struct stat;

namespace quillet {

// A number as std::to_string spells it: decimal digits, no sign, no leading zero
// (but "0" itself), within `max`. Another spelling of the same value ("007") is not
// the program's, and neither is a file that carries it.
std::optional<unsigned long long> spelled_number(std::string_view digits, unsigned long long max);

// A process id as the program writes it into a temporary name: positive, spelt as
// above.
std::optional<long> spelled_writer_pid(std::string_view digits);

// A UUID as the program writes it into a temporary name: lower-case, as 32
// hexadecimal digits or hyphenated (36 characters).
bool is_lower_case_uuid(std::string_view text);

// Whether a process with this id may still be writing: this process, and any that
// the system still has, including one this process may not signal (another user's
// instance of the program, writing into a folder both use). A process in another
// pid namespace is not seen and looks dead. An id that no process can have (0
// would name this process's group) is not judged: it may be writing.
bool writer_may_be_alive(long pid);

// Whether a temporary whose name holds its writer's id `pid` is what a dead writer
// left, for a sweep to take away: `file` (as lstat saw it, so a link is never one)
// is a regular file of this process's user, and its writer is no longer alive
// (above). Another user's file stays whatever its writer's id, even for root, who
// may remove it: that writer may live where this process cannot see it (another
// pid namespace), and the file is not this user's to clear. Every sweep of
// temporaries judges by this, beside the user's files and in the temporary folder.
bool is_dead_writers_file(long pid, const struct stat& file);

}  // namespace quillet
