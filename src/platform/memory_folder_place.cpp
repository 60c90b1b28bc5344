/*
 * Decides where the memory folder goes from the given facts alone, preferring the runtime folder
 * over /dev/shm.
 */
#include "platform/memory_folder_place.h"

#include <sys/stat.h>

namespace lh::platform {

MemoryFolderPlace memory_folder_place(bool runtime_dir_absolute,
                                      const std::optional<FolderFacts>& runtime_dir,
                                      const std::optional<FolderFacts>& dev_shm, uid_t user) {
  // Example: a runtime folder of mode 0700 qualifies; 0710 fails the equality.
  if (runtime_dir_absolute && runtime_dir && runtime_dir->directory && runtime_dir->tmpfs &&
      runtime_dir->owner == user && (runtime_dir->mode & 07777) == 0700)
    return MemoryFolderPlace::RuntimeDir;
  if (dev_shm && dev_shm->directory && dev_shm->tmpfs) {
    const bool sticky = (dev_shm->mode & S_ISVTX) != 0;
    // A /dev/shm of mode 01777 passes by its sticky bit; one of mode 0755 owned by the user
    // passes, while one of 0775 does not.
    const bool own_and_closed = dev_shm->owner == user && (dev_shm->mode & 022) == 0;
    if (sticky || own_and_closed) return MemoryFolderPlace::DevShm;
  }
  return MemoryFolderPlace::None;
}

}  // namespace lh::platform
