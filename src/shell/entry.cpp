#include "shell/entry.h"

namespace quillet {

int process_entry(int argc, char** argv) { return 0; }

}  // namespace quillet
