/*
 * Starts external programs without waiting for them, and opens URLs by passing them to a launcher
 * program. SystemUrlOpener::open checks the URL first, then hands launcher and URL as a
 * two-element argv to spawn_detached. spawn_detached runs g_spawn_async with stdin and stdout on
 * /dev/null, and restores the open-files limit in the child before exec.
 */
#include "platform/url_opener.h"

#include <glib.h>

#include "platform/open_files_limit.h"

namespace lh::platform {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("nothing to start");
  std::vector<char*> args;
  // g_spawn_async needs a NULL-terminated char* array. These pointers borrow the strings' buffers,
  // which stay valid because argv is neither changed nor destroyed during the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so
  // no zombie is left behind and no child watch is needed.
  const gboolean ok = g_spawn_async(
      nullptr, args.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                               G_SPAWN_STDOUT_TO_DEV_NULL),
      [](gpointer) { restore_started_open_files_limit(); }, nullptr, nullptr, &error);
  if (!ok) {
    // The message is copied into a std::string before g_error_free, so the returned reason does
    // not point into freed memory.
    std::string reason = error != nullptr ? error->message : "spawn failed";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot start " + argv[0] + ": " + reason);
  }
  return {};
}

std::expected<void, std::string> SystemUrlOpener::open(std::string_view url) {
  if (url.empty()) return std::unexpected("empty URL");
  if (url.front() == '-') return std::unexpected("not a URL");
  if (url.find('\0') != std::string_view::npos) return std::unexpected("URL holds NUL");
  return spawn_detached({launcher_, std::string(url)});
}

}  // namespace lh::platform
