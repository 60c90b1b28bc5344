/*
 * Makes and cleans up per-run folders in memory. create asks memory_folder_place where to put one,
 * then removes folders of the same prefix that no process holds locked. It then makes a folder
 * with mkdtemp and keeps an exclusive flock on its descriptor for the object's life. The lock is
 * what marks a folder live, so release removes the tree before closing the descriptor.
 * running_children_named reads /proc to find this process's children by command name.
 */
#include "platform/memory_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/memory_folder_place.h"

namespace lh::platform {

namespace {

constexpr std::string_view kDevShm = "/dev/shm";
// Example: prefix "lh" matches "lh-a1B2c3", 2 + 7 = 9 characters with '-' at index 2; "lh-a1B2" is
// too short and does not match.
constexpr std::size_t kSuffix = 7;  // "-XXXXXX"

std::optional<FolderFacts> facts_of(const char* path) {
  struct stat st {};
  struct statfs fs {};
  if (::lstat(path, &st) != 0 || ::statfs(path, &fs) != 0) return std::nullopt;
  // The mode keeps the sticky bit beside the permission bits, which memory_folder_place reads.
  return FolderFacts{S_ISDIR(st.st_mode), fs.f_type == TMPFS_MAGIC, st.st_uid, st.st_mode & 07777};
}

bool is_ours(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kSuffix && name.starts_with(prefix) &&
         name[prefix.size()] == '-';
}

// The folder behind `fd` is still the one at `path` (a cleanup may have taken it meanwhile).
bool still_there(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  // A zero link count means the folder was removed while held; another device or inode at the path
  // means another folder took the name.
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::vector<int> running_children_named(std::string_view name) {
  std::vector<int> out;
  std::error_code ec;
  // Each thread's children file lists the processes that thread started, so every task is read;
  // when /proc cannot be read, ec is set and the list stays empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    int pid = 0;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string command;
      std::getline(comm, command);
      if (command.starts_with(name)) out.push_back(pid);
    }
  }
  return out;
}

int remove_abandoned_memory_folders(const std::string& root, std::string_view prefix) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  const uid_t user = ::geteuid();
  int removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!is_ours(name, prefix)) continue;
    struct stat st {};
    // Links, other files and other users' folders are skipped; O_NOFOLLOW below also refuses a
    // link put in the folder's place meanwhile.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != user)
      continue;
    int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds its folder's lock; one that is over holds nothing.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      // A folder another run has just made but not yet locked can be taken here; that run's
      // still_there check then sees it gone and makes another.
      std::filesystem::remove_all(std::filesystem::path(root) / name, ec);
      if (!ec) ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

std::optional<MemoryFolder> MemoryFolder::create(std::string_view prefix) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool absolute = runtime && runtime[0] == '/';
  // $XDG_RUNTIME_DIR is examined only when it is an absolute path; /dev/shm is always examined.
  const auto place = memory_folder_place(absolute, absolute ? facts_of(runtime) : std::nullopt,
                                         facts_of(std::string(kDevShm).c_str()), ::geteuid());
  if (place == MemoryFolderPlace::None) return std::nullopt;
  const std::string root = place == MemoryFolderPlace::RuntimeDir ? runtime : std::string(kDevShm);
  remove_abandoned_memory_folders(root, prefix);
  // Another run's cleanup may take a folder in the moment between its making and its lock: then
  // another one is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = root + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the six X's in place in the string's buffer, which path then keeps.
    if (!::mkdtemp(path.data())) return std::nullopt;  // mode 0700
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ::rmdir(path.c_str());
      return std::nullopt;
    }
    // When the lock fails or the folder is found gone, the folder is left to the cleanup that took
    // it and a new name is tried, three attempts in all.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_there(fd, path))
      return MemoryFolder(std::move(path), fd);
    ::close(fd);
  }
  return std::nullopt;
}

MemoryFolder::MemoryFolder(MemoryFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

MemoryFolder& MemoryFolder::operator=(MemoryFolder&& other) noexcept {
  // Without this check, a self-move would remove the folder and close the descriptor it still
  // needs.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

MemoryFolder::~MemoryFolder() {
  release();
}

void MemoryFolder::release() {
  // A moved-from object has lock_fd_ of -1, so it removes nothing.
  if (lock_fd_ < 0) return;
  std::error_code ec;
  // The tree is removed before the descriptor closes, so the lock stays held while it goes and no
  // other run's cleanup works on it at the same time.
  std::filesystem::remove_all(path_, ec);
  ::close(std::exchange(lock_fd_, -1));
}

}  // namespace lh::platform
