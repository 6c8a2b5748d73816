/*
 * Lifts the soft open-file limit to the hard one, leaving it unchanged when either system call
 * fails.
 */
#include "platform/limits.h"

#include <sys/resource.h>

namespace quillet::platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quillet::platform
