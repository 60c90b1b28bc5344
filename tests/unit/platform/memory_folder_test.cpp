// The private folder in memory: where it may go, and its life across runs that end well or are
// killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/memory_folder.h"
#include "platform/memory_folder_place.h"

namespace lh::platform {
namespace {

namespace fs = std::filesystem;

// Each row changes one fact of an accepting baseline and names the place expected back. The
// runtime dir is used only when its path is absolute and its facts are a directory in memory,
// owned by the caller, with mode 0700; 0750 already falls back. /dev/shm owned by root passes with
// 01777 but not with 0777, because the sticky bit is the difference. The user's own closed 0755
// passes without it.
TEST(MemoryFolderPlace, RuntimeDirOnlyWhenPrivateAndInMemoryElseASafeDevShm) {
  const uid_t me = 1000;
  const FolderFacts runtime{.directory = true, .tmpfs = true, .owner = me, .mode = 0700};
  const FolderFacts shm{.directory = true, .tmpfs = true, .owner = 0, .mode = 01777};
  // Takes the baseline by value, so each row's change lands on a copy and runtime and shm stay the
  // same for the other rows.
  auto with = [](FolderFacts f, auto change) {
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    bool absolute;
    std::optional<FolderFacts> runtime;
    std::optional<FolderFacts> shm;
    MemoryFolderPlace place;
  } cases[] = {
      {"private runtime dir", true, runtime, shm, MemoryFolderPlace::RuntimeDir},
      {"relative runtime dir", false, runtime, shm, MemoryFolderPlace::DevShm},
      {"no runtime dir", true, std::nullopt, shm, MemoryFolderPlace::DevShm},
      {"runtime dir on disk", true, with(runtime, [](auto& f) { f.tmpfs = false; }), shm,
       MemoryFolderPlace::DevShm},
      {"runtime dir of another", true, with(runtime, [](auto& f) { f.owner = 0; }), shm,
       MemoryFolderPlace::DevShm},
      {"runtime dir open to the group", true, with(runtime, [](auto& f) { f.mode = 0750; }), shm,
       MemoryFolderPlace::DevShm},
      {"runtime dir a link", true, with(runtime, [](auto& f) { f.directory = false; }), shm,
       MemoryFolderPlace::DevShm},
      {"nothing in memory", true, std::nullopt, std::nullopt, MemoryFolderPlace::None},
      {"shm on disk", false, runtime, with(shm, [](auto& f) { f.tmpfs = false; }),
       MemoryFolderPlace::None},
      {"shm without sticky bit", false, runtime, with(shm, [](auto& f) { f.mode = 0777; }),
       MemoryFolderPlace::None},
      {"shm the user's own, closed", false, runtime,
       with(shm, [&](auto& f) { f.owner = me, f.mode = 0755; }), MemoryFolderPlace::DevShm},
      {"shm a link", false, runtime, with(shm, [](auto& f) { f.directory = false; }),
       MemoryFolderPlace::None},
  };
  // One expectation checks every row; the streamed name tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(memory_folder_place(c.absolute, c.runtime, c.shm, me), c.place) << c.name;
}

// A runtime dir of the test's own in memory, which the folder goes into.
struct RuntimeDir {
  std::string path;
  // Kept with had_previous so the destructor can tell a variable that was unset from one set to an
  // empty value.
  std::string previous;
  bool had_previous = false;
  RuntimeDir() {
    std::string templ = "/dev/shm/lh-test-runtime-XXXXXX";
    // mkdtemp fills in the XXXXXX of templ in place and makes the directory 0700; on failure it
    // returns null and path stays empty, which the tests assert against before use.
    path = ::mkdtemp(templ.data()) ? templ : "";
    if (const char* p = std::getenv("XDG_RUNTIME_DIR")) previous = p, had_previous = true;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  // Puts the environment back before removing the directory; the error_code overload keeps
  // remove_all from throwing out of a destructor.
  ~RuntimeDir() {
    if (had_previous) {
      ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Names of the direct children only, compared as sets so their order does not matter.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(MemoryFolder, IsPrivateInTheRuntimeDirAndGoesWithEverythingInIt) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  RuntimeDir runtime;
  ASSERT_FALSE(runtime.path.empty());
  std::string path;
  {
    auto folder = MemoryFolder::create("lh-test");
    ASSERT_TRUE(folder);
    path = folder->path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(runtime.path));
    struct stat st {};
    // lstat rather than stat, so a link in the folder's place reads as a link and fails S_ISDIR.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask keeps the setuid, setgid and sticky bits, so only exactly 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nested contents show that the removal at the end of scope is recursive and not only of an
    // empty folder.
    fs::create_directories(fs::path(path) / "storage" / "deep");
    std::ofstream(fs::path(path) / "storage" / "deep" / "data") << "x";
    // A move alone must not remove the folder; both objects end at the closing brace, after which
    // the path must be gone.
    auto moved = std::move(*folder);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  // The runtime dir must be empty afterwards, so nothing beside the folder was left.
  EXPECT_TRUE(runtime.entries().empty());
}

// A folder whose run was killed is removed at the next start; one a live run holds, and anything
// not of this name, is kept.
TEST(MemoryFolder, TheNextStartRemovesTheFoldersOfKilledRunsOnly) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  RuntimeDir runtime;
  ASSERT_FALSE(runtime.path.empty());
  // Two runs in processes of their own: each makes its folder, says where, and waits.
  struct Run {
    pid_t pid = -1;
    std::string folder;
  };
  // Each run forks a child that makes its folder, writes the path and a newline into a pipe, then
  // pauses until killed. A failed pipe leaves pid at -1, and a failed create sends an empty line;
  // the two asserts below catch each case.
  auto start_run = [] {
    int pipe_fds[2];
    Run run;
    if (::pipe(pipe_fds) != 0) return run;
    run.pid = ::fork();
    if (run.pid == 0) {
      ::close(pipe_fds[0]);
      auto folder = MemoryFolder::create("lh-test");
      std::string path = folder ? folder->path() : "";
      path += '\n';
      (void)!::write(pipe_fds[1], path.data(), path.size());
      // The child never returns into the test; staying alive keeps its folder held, like a live
      // run.
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    // Reads one byte at a time and stops at the newline or at end of input.
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') run.folder += c;
    ::close(pipe_fds[0]);
    return run;
  };
  Run killed = start_run();
  Run live = start_run();
  ASSERT_GT(killed.pid, 0);
  ASSERT_GT(live.pid, 0);
  ASSERT_FALSE(killed.folder.empty());
  ASSERT_FALSE(live.folder.empty());
  ::kill(killed.pid, SIGKILL);
  ::waitpid(killed.pid, nullptr, 0);
  // SIGKILL gives the child no chance to clean up, and waitpid has reaped it before the next start
  // looks.
  EXPECT_TRUE(fs::exists(killed.folder));                         // a kill leaves it behind
  fs::create_directory(fs::path(runtime.path) / "lh-test-keep");  // not a folder of this kind
  fs::create_directory(fs::path(runtime.path) / "other-ABCDEF");
  // A link named like a folder of this kind, pointing at the killed folder; the expected set below
  // still holds the link.
  fs::create_directory_symlink(killed.folder, fs::path(runtime.path) / "lh-test-LINKED");

  // Making a folder with the same prefix is the next start that sweeps the runtime dir.
  auto next = MemoryFolder::create("lh-test");
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(killed.folder));
  EXPECT_TRUE(fs::exists(live.folder));
  // Of all the entries, only the killed run's folder may be gone.
  EXPECT_EQ(runtime.entries(),
            (std::set<std::string>{fs::path(live.folder).filename().string(),
                                   fs::path(next->path()).filename().string(), "lh-test-keep",
                                   "other-ABCDEF", "lh-test-LINKED"}));
  ::kill(live.pid, SIGKILL);
  ::waitpid(live.pid, nullptr, 0);
}

}  // namespace
}  // namespace lh::platform
