// Standalone local development site: https://localhost (port 443 unless --port says otherwise).
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace {
// Set only by the signal handler and read by the wait loop at the end of main; sig_atomic_t keeps
// that single write valid inside a handler.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  int port = 443;
  std::string password;
  // Environment values are read first so that a matching flag, parsed below, overrides them.
  if (const char* env = std::getenv("LH_DEVSITE_PASSWORD")) password = env;
  std::string mfa_code;
  if (const char* env = std::getenv("LH_DEVSITE_MFA_CODE")) mfa_code = env;
  std::string mcp_key;
  if (const char* env = std::getenv("LH_DEVSITE_MCP_KEY")) mcp_key = env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each flag takes the next argument; a flag at the very end or any unknown argument prints the
    // usage text and exits with status 2.
    if (arg == "--port" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and the range check below rejects 0.
      port = std::atoi(argv[++i]);
    } else if (arg == "--password" && i + 1 < argc) {
      password = argv[++i];
    } else if (arg == "--mfa-code" && i + 1 < argc) {
      mfa_code = argv[++i];
    } else if (arg == "--mcp-key" && i + 1 < argc) {
      mcp_key = argv[++i];
    } else {
      std::cerr << "usage: devsite [--port N] [--password TEXT] [--mfa-code DIGITS] "
                   "[--mcp-key TEXT]  (or LH_DEVSITE_PASSWORD, LH_DEVSITE_MFA_CODE, "
                   "LH_DEVSITE_MCP_KEY)\n";
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "devsite: bad port\n";
    return 2;
  }
  // A password that is empty, from neither source or given as empty text, falls back to a fixed
  // one.
  if (password.empty()) password = "lanternhook-dev";  // development stand-in only

  lh::devsite::DemoAccount account;
  account.password = password;
  account.mfa_code = mfa_code;
  account.mcp_key = mcp_key;
  lh::devsite::DemoSite site(account);
  lh::devsite::ServerOptions options;
  // The cast cannot truncate because the range was checked above.
  options.port = static_cast<std::uint16_t>(port);
  lh::devsite::Server server(options);
  lh::devsite::install_site_routes(server, site);
  if (auto started = server.start(); !started) {
    std::cerr << "devsite: " << started.error() << "\n";
    return 1;
  }
  // The handlers are installed only once the server is up; a signal that arrives earlier still
  // ends the process the default way.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "devsite: serving https://localhost:" << server.port() << " (demo account "
            << account.email << ")" << std::endl;
  std::cout << "devsite: approve app sign-ins from the browser at https://localhost:"
            << server.port() << "/dev/pairing-requests" << std::endl;
  if (!mfa_code.empty())
    std::cout << "devsite: approve device sign-ins at https://localhost:" << server.port()
              << "/dev/device-requests" << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached once SIGINT or SIGTERM sets the flag; stop joins every connection thread before main
  // returns.
  server.stop();
  return 0;
}
