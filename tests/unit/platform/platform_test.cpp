// Platform services without a desktop: the launcher's argv, the revealer's fallback, the Downloads
// folder rule, and the credential store without a Secret Service.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/downloads_dir.h"
#include "platform/file_revealer.h"
#include "platform/open_files_limit.h"
#include "platform/secret_store.h"
#include "platform/url_opener.h"

namespace {

namespace fs = std::filesystem;
using lh::platform::StoreError;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lh-platform-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Waits for the detached child to write its record; the child is a real process, so this waits
// for it rather than for a timer rule.
std::optional<std::vector<std::string>> wait_for_record(const fs::path& file) {
  // Long enough for a child on two loaded cores; only a failing wait takes this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// No session bus at all: the address points at a socket that does not exist.
void cut_off_session_bus(const TempDir& dir) {
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  unsetenv("DISPLAY");
}

TEST(UrlOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
  TempDir dir;
  const fs::path record = dir.path() / "argv";
  const fs::path marker = dir.path() / "pwned";
  setenv("LH_RECORD", record.c_str(), 1);
  lh::platform::SystemUrlOpener opener(LH_RECORD_ARGV);
  const std::string url = "https://example.test/a b?x=1&y=$(touch " + marker.string() + ")`touch " +
                          marker.string() + "`;touch " + marker.string() + "|'\"";
  ASSERT_TRUE(opener.open(url).has_value());
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"1", url}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UrlOpener, RefusesWhatWouldReadAsAnOptionOrCannotBePassed) {
  TempDir dir;
  const fs::path record = dir.path() / "argv";
  setenv("LH_RECORD", record.c_str(), 1);
  lh::platform::SystemUrlOpener opener(LH_RECORD_ARGV);
  for (std::string_view bad :
       {std::string_view(""), std::string_view("--help"), std::string_view("-x https://a.test"),
        std::string_view("https://a.test/\0x", 17)}) {
    EXPECT_FALSE(opener.open(bad).has_value()) << bad;
  }
  // Nothing was started: a later good call is the first record.
  ASSERT_TRUE(opener.open("mailto:a@b.test").has_value());
  auto argv = wait_for_record(record);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"1", "mailto:a@b.test"}));
}

// The program may raise its own limit of open files far past 1024; what it starts (a browser, a
// file manager) gets the limit the program was started with, as it would from the desktop.
TEST(UrlOpener, StartsTheLauncherWithTheLimitOfOpenFilesTheProgramWasStartedWith) {
  TempDir dir;
  const fs::path record = dir.path() / "limit";
  setenv("LH_RECORD", record.c_str(), 1);
  const auto started = lh::platform::open_files_limit();
  ASSERT_TRUE(started.has_value());
  // Raised where the hard limit leaves room, else lowered: either way the program's own differs.
  const std::uint64_t changed = started->soft < started->hard
                                    ? std::min(started->hard, started->soft * 4)
                                    : started->soft / 2;
  ASSERT_TRUE(lh::platform::set_open_files_soft_limit(changed));
  ASSERT_EQ(lh::platform::open_files_limit()->soft, changed);

  lh::platform::SystemUrlOpener opener(LH_RECORD_FILE_LIMIT);
  ASSERT_TRUE(opener.open("https://example.test/").has_value());
  auto seen = wait_for_record(record);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (std::vector<std::string>{std::to_string(started->soft)}));
  EXPECT_EQ(lh::platform::open_files_limit()->soft, changed) << "the program's own limit changed";
  EXPECT_TRUE(lh::platform::set_open_files_soft_limit(started->soft));
}

TEST(UrlOpener, MissingLauncherIsAnError) {
  lh::platform::SystemUrlOpener opener("lh-no-such-launcher-anywhere");
  auto result = opener.open("https://example.test/");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("lh-no-such-launcher-anywhere"), std::string::npos);
}

TEST(FileRevealer, FileUrisArePercentEncodedAndAbsoluteOnly) {
  EXPECT_EQ(lh::platform::file_uri("/home/u/Downloads/report 1#.pdf"),
            "file:///home/u/Downloads/report%201%23.pdf");
  EXPECT_EQ(lh::platform::file_uri("/tmp/\xc3\xa9t\xc3\xa9.txt"), "file:///tmp/%C3%A9t%C3%A9.txt");
  EXPECT_EQ(lh::platform::file_uri("Downloads/x.pdf"), std::nullopt);
  EXPECT_EQ(lh::platform::file_uri(""), std::nullopt);
}

TEST(FileRevealer, WithoutASessionBusOpensTheContainingFolder) {
  TempDir dir;
  cut_off_session_bus(dir);
  lh::platform::RecordingUrlOpener folders;
  lh::platform::SystemFileRevealer revealer(folders);
  ASSERT_TRUE(revealer.reveal("/home/u/Downloads/my file.pdf").has_value());
  EXPECT_EQ(folders.opened(), (std::vector<std::string>{"file:///home/u/Downloads"}));

  folders.fail_with("no launcher");
  auto failed = revealer.reveal("/home/u/Downloads/x.pdf");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("no launcher"), std::string::npos);
  EXPECT_FALSE(revealer.reveal("relative/x.pdf").has_value());
}

// What a real path resolves to, for the rule's table: links to the home folder, and folders not
// made yet.
std::optional<fs::path> fake_real_path(const fs::path& p) {
  if (p == "/home/u/Link" || p == "/home/u/Link/.." || p == "/home/u") return fs::path("/home/u");
  if (p == "/home/u/Elsewhere") return fs::path("/data/elsewhere");
  if (p == "/home/u/Missing") return std::nullopt;
  return p;
}

TEST(DownloadsDir, TheDesktopsFolderUnlessItIsTheHomeFolderElseDownloadsInHome) {
  struct Case {
    const char* name;
    std::optional<fs::path> named;
    fs::path want;
  } cases[] = {
      {"nothing named", std::nullopt, "/home/u/Downloads"},
      {"a folder in the home folder", fs::path("/home/u/Fetched"), "/home/u/Fetched"},
      {"an absolute folder elsewhere", fs::path("/data/Fetched"), "/data/Fetched"},
      {"a trailing slash", fs::path("/home/u/Fetched/"), "/home/u/Fetched"},
      {"the home folder itself turns it off", fs::path("/home/u/"), "/home/u/Downloads"},
      {"the home folder without a slash", fs::path("/home/u"), "/home/u/Downloads"},
      {"the home folder spelled out", fs::path("/home/u/./"), "/home/u/Downloads"},
      {"a link to the home folder", fs::path("/home/u/Link"), "/home/u/Downloads"},
      {"a link elsewhere", fs::path("/home/u/Elsewhere"), "/home/u/Elsewhere"},
      {"a folder not made yet", fs::path("/home/u/Missing"), "/home/u/Missing"},
      {"a relative folder", fs::path("Fetched"), "/home/u/Downloads"},
      {"an empty name", fs::path(""), "/home/u/Downloads"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lh::platform::choose_downloads_dir(c.named, "/home/u", fake_real_path), c.want)
        << c.name;
}

// The user's settings as the desktop writes them (GLib reads them), read afresh on every call.
TEST(DownloadsDir, ReadsTheUsersXdgSettingsAsTheyChange) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Without a user-dirs.dirs entry the home folder's Downloads is used.
  EXPECT_EQ(lh::platform::downloads_dir(), home / "Downloads");

  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(lh::platform::downloads_dir(), home / "Fetched");

  // A link to the home folder is the home folder: never saved into.
  fs::create_directory_symlink(home, home / "Link");
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Link\"\n";
  EXPECT_EQ(lh::platform::downloads_dir(), home / "Downloads");
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  EXPECT_EQ(lh::platform::downloads_dir(), home / "Downloads");
}

// A fresh account has no Downloads folder: it is made as the desktop makes it, with the folders
// above it; what is already there is left alone.
TEST(DownloadsDir, AMissingFolderIsMadeAndAnythingThereIsLeftAlone) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto made = lh::platform::ensure_downloads_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, home / "Downloads");
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  struct stat st {};
  ASSERT_EQ(stat((home / "Downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  EXPECT_TRUE(st.st_mode & S_IRWXU);

  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/a/b/Fetched\"\n";
  made = lh::platform::ensure_downloads_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(home / "a" / "b" / "Fetched"));

  // A file in the way stays a file: the caller refuses it with its own reason.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/file\"\n";
  std::ofstream(home / "file") << "x";
  made = lh::platform::ensure_downloads_dir();
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_regular_file(home / "file"));

  // A folder that cannot be made gives the file system's reason.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/file/Downloads\"\n";
  made = lh::platform::ensure_downloads_dir();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not a directory");
}

TEST(SecretServiceStore, WithoutASecretServiceEveryOperationIsUnavailable) {
  TempDir dir;
  cut_off_session_bus(dir);
  lh::platform::SecretServiceStore store;
  auto read = store.read("lanternhook.desktop.dev:localhost", "em_session");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), StoreError::Unavailable);
  auto write = store.write("lanternhook.desktop.dev:localhost", "em_session", "secret-value");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), StoreError::Unavailable);
  auto remove = store.remove("lanternhook.desktop.dev:localhost", "em_session");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error(), StoreError::Unavailable);
  // And nothing landed on disk in its place.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
