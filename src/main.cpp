#include <csignal>

#include "shell/entry.h"

int main(int argc, char** argv) {
  // A write past the file-size limit, or into a pipe whose reader went away, must
  // fail with its error (EFBIG, EPIPE) and be answered like any other failed write,
  // in the application and the profile command line alike, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return quillet::process_entry(argc, argv);
}
