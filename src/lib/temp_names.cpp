/*
 * Decides whether a temporary file is a leftover: the digits and UUID in its name are checked for
 * their exact spelling, and the process id they give is then probed, after the file's type and
 * owner.
 */
#include "lib/temp_names.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "lib/text.h"

namespace quillet {

std::optional<unsigned long long> spelled_number(std::string_view digits, unsigned long long max) {
  // from_chars would read leading zeros, so "007" is turned away here, while "0" itself passes.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return value;
}

std::optional<long> spelled_writer_pid(std::string_view digits) {
  const std::optional<unsigned long long> value =
      spelled_number(digits, static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()));
  if (!value || *value == 0) return std::nullopt;
  return static_cast<long>(*value);
}

bool is_lower_case_uuid(std::string_view text) {
  return (text.size() == 32 || text.size() == 36) && is_uuid_text(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool writer_may_be_alive(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  if (pid == static_cast<long>(::getpid())) return true;
  // Signal 0 delivers nothing and only tests the id. EPERM means that the process exists, so ESRCH
  // alone counts as dead.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool is_dead_writers_file(long pid, const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_uid == ::geteuid() && !writer_may_be_alive(pid);
}

}  // namespace quillet
