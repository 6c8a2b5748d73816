#pragma once
// Process resource limits.

namespace quillet::platform {

// Raises the soft limit of open files to the hard limit; best effort.
void raise_open_file_limit();

}  // namespace quillet::platform
