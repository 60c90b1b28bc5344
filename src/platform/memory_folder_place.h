#pragma once
// Where a private folder that must live in memory (never on a disk) may be made: the decision over
// what stat and statfs tell of the candidates, kept apart from the file system calls.
#include <sys/types.h>

#include <optional>

namespace lh::platform {

// What the file system says of one candidate folder (lstat: a symbolic link is not followed).
struct FolderFacts {
  bool directory = false;  // a real folder, not a link to one
  bool tmpfs = false;      // its file system keeps everything in memory
  uid_t owner = 0;
  mode_t mode = 0;  // permission bits, sticky bit included
};

enum class MemoryFolderPlace { RuntimeDir, DevShm, None };

// $XDG_RUNTIME_DIR when it is an absolute path to a tmpfs folder of the user's own that no one
// else may enter (mode 0700); else /dev/shm when it is a tmpfs folder in which no one can remove
// or rename another's entries (sticky, or the user's own and writable by no one else); else none.
MemoryFolderPlace memory_folder_place(bool runtime_dir_absolute,
                                      const std::optional<FolderFacts>& runtime_dir,
                                      const std::optional<FolderFacts>& dev_shm, uid_t user);

}  // namespace lh::platform
