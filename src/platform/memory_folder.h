#pragma once
// A private folder in memory for one run of the program: made with mkdtemp (mode 0700) where
// memory_folder_place allows, removed with everything in it when the object goes. A run that ended
// without removing its folder (a crash, a kill) leaves it behind; the next one removes it: each
// live folder is held by a lock on it that ends with its process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::platform {

class MemoryFolder {
 public:
  // A new folder named `prefix` + "-XXXXXX" in the place memory_folder_place chooses from the
  // environment ($XDG_RUNTIME_DIR, /dev/shm), after the folders of that name left by runs that are
  // over were removed; nothing where no place qualifies or the folder cannot be made.
  static std::optional<MemoryFolder> create(std::string_view prefix);

  MemoryFolder(MemoryFolder&& other) noexcept;
  MemoryFolder& operator=(MemoryFolder&& other) noexcept;
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  ~MemoryFolder();

  const std::string& path() const { return path_; }

 private:
  MemoryFolder(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void release();

  std::string path_;
  int lock_fd_ = -1;  // the folder itself, flock'ed for as long as this run holds it
};

// The processes this one started that still run and whose name starts with `name` (Linux names
// them by their first 15 bytes).
std::vector<int> running_children_named(std::string_view name);

// Removes the folders `prefix` + "-XXXXXX" of this user in `root` whose runs are over (no process
// holds their lock); answers how many. For the start-up above, and for tests.
int remove_abandoned_memory_folders(const std::string& root, std::string_view prefix);

}  // namespace lh::platform
