#pragma once
// How many files the program may have open, and how many page tasks fit in them. Pure: the limits
// come in, the decision goes out; the start-up applies it (shell::run).
#include <cstddef>
#include <cstdint>

namespace lh::framework {

// Files one running page task holds at most. A site request holds its connection and the wake-up
// pair of its transfer's own libcurl multi handle (a socket pair in libcurl 7.88; later releases
// wake through one eventfd): 3 while a call waits for its answer (seen: 800 files with one page's
// 256 calls held, 1 568 with two pages' 512). Before that, for a moment, 4: while the site's name
// resolves, libcurl's resolver thread has a pair of its own in place of the connection, and while
// it connects to an address of each family at once, two sockets.
inline constexpr std::size_t kFilesPerPageTask = 4;

// Files kept for everything but the page tasks: the toolkit's and WebKit's own (the display, each
// web process's IPC sockets, the site data folder: about 40 at rest) and the program's own work
// beside a full ceiling (a sign-out and its farewell, the credential store's bus, a download
// written, a folder or link handed to the system, each a few files at a time).
inline constexpr std::uint64_t kFilesForTheProgram = 256;

// RLIMIT_NOFILE as the system gives it; kNoFileLimit for none.
inline constexpr std::uint64_t kNoFileLimit = UINT64_MAX;
struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The files a page bound at the ceiling (every page's tasks together) needs beside the program's.
std::uint64_t files_needed(std::size_t page_bound);

// The soft limit to run with: what `page_bound` needs, within the hard limit, and never less than
// the soft limit the program was given.
std::uint64_t soft_limit_to_run_with(FileLimit given, std::size_t page_bound);

// The largest page bound up to `wanted` whose ceiling fits in `soft` files beside the program's
// own; at least 1, so that a page's work still runs, one task at a time.
std::size_t page_bound_within(std::uint64_t soft, std::size_t wanted);

}  // namespace lh::framework
