#pragma once
// Where the running program lives.

#include <filesystem>
#include <optional>

namespace quillet::platform {

// The running program's own file (/proc/self/exe), when it can be read.
std::optional<std::filesystem::path> running_program_path();
// The folder that holds the running program.
std::optional<std::filesystem::path> running_program_dir();
// The program's resource folder. Installed as one folder (program, tools/ and
// resources side by side), it is the program's own folder.
std::optional<std::filesystem::path> resource_dir();

}  // namespace quillet::platform
