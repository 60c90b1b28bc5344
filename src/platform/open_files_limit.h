#pragma once
// The process's limit of open files (RLIMIT_NOFILE). The program may raise its soft limit for
// itself; the programs it starts get the soft limit it was started with back, since some of them
// still watch their files with select(), which breaks past 1024.
#include <cstdint>
#include <optional>

namespace lh::platform {

struct OpenFilesLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX: none
};

std::optional<OpenFilesLimit> open_files_limit();

// Sets the soft limit (at most the hard limit). The soft limit before the first change is kept
// for the programs started afterwards. False when the system refuses.
bool set_open_files_soft_limit(std::uint64_t soft);

// In a child between fork and exec (async-signal-safe): the soft limit the program was started
// with, where it changed it since.
void restore_started_open_files_limit();

}  // namespace lh::platform
