/*
 * Runs a local HTTPS server with scripted routes. One acceptor thread polls the listening socket
 * and starts a thread for each connection; that thread completes the TLS handshake, reads one
 * request, records it, calls the matching handler and then closes the connection. Routes, the
 * fallback and the recorded requests live in State under one mutex, and the connection threads and
 * their sockets sit under a second mutex so stop can shut them down and join them. Handlers answer
 * through Exchange, which can also pause, hold a connection, wait on a Latch or reset it. stop,
 * which the destructor also runs, ends the acceptor before the connections.
 */
#include "devsite/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace lh::devsite {
namespace {

// The head, up to its blank line, must arrive within roughly this many bytes; a longer or
// unfinished head drops the connection without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Room for the largest upload: a 25 MiB chat attachment in its multipart body, or a whole
// board file in one PUT.
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;

// Lowers ASCII letters only, which is enough for header names, since they are compared without
// regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns the first header with that name, ignoring case; the pointer stays valid only while the
// header list is unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return &v;
  return nullptr;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::string want = lower(name);
  return std::size_t(std::count_if(headers.begin(), headers.end(),
                                   [&](const auto& h) { return lower(h.first) == want; }));
}

// The flag is set under the lock and waiters are woken after it is released; Exchange::wait also
// checks the flag every 50 ms.
void Latch::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Latch::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

struct Server::State {
  ServerOptions options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // routes, fallback, recorded
  std::vector<Route> routes;
  Handler fallback;
  std::vector<RecordedRequest> recorded;

  std::mutex conn_mutex;  // threads, open_fds; taken alone
  std::vector<std::thread> threads;
  std::set<int> open_fds;

  // The handler for a request; mutex held.
  Handler find_handler(std::string_view method, std::string_view path) const {
    // Searching from the newest route makes later registrations override earlier ones for the same
    // method and path, and "*" matches any method; with no match the fallback, which may be empty,
    // is returned.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
      if ((it->method == "*" || it->method == method) && it->path == path) return it->handler;
    return fallback;
  }
  void close_fd(int fd) {
    std::lock_guard lock(conn_mutex);
    // Erasing first means a descriptor is closed at most once, even when both reset and the normal
    // finish reach it.
    if (open_fds.erase(fd)) ::close(fd);
  }
  void serve(int fd);
};

struct Exchange::Impl {
  Server::State* state;
  SSL* ssl;
  int fd;
  bool closed = false;
};

bool Exchange::write(std::string_view bytes) {
  if (impl_->closed) return false;
  while (!bytes.empty()) {
    // Writes in chunks of at most 1 MiB because SSL_write takes an int length; a failed write ends
    // the attempt.
    int n = SSL_write(impl_->ssl, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool Exchange::respond(int status, const HeaderList& headers, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  // Answers with 204, 304 or 1xx get no Content-Length. Every answer carries Connection: close
  // because each connection serves only one request.
  if (status != 204 && status != 304 && status >= 200)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return write(head) && write(body);
}

bool Exchange::respond_json(int status, std::string_view json, const HeaderList& extra) {
  HeaderList headers{{"Content-Type", "application/json"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return respond(status, headers, json);
}

bool Exchange::pause(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // A stop, a reset or the peer hanging up ends the pause early with false; true means the full
    // time passed.
    if (impl_->state->stopping || impl_->closed) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{impl_->fd, short(POLLIN | POLLRDHUP), 0};
    int r = ::poll(&p, 1, int(std::min<long>(left.count(), 50)));
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    // Readable data without a hang-up makes poll return at once, so a short sleep keeps the loop
    // from spinning.
    if (r > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Exchange::hold() {
  // Keeps the connection open until stop, a reset or the peer's hang-up, one ten-minute pause
  // after another.
  while (pause(std::chrono::minutes(10))) {
  }
}

bool Exchange::wait(Latch& latch) {
  // Waits in 50 ms steps rather than blocking, so the server's stop can end the wait with false.
  std::unique_lock lock(latch.mutex_);
  while (!latch.released_) {
    if (impl_->state->stopping) return false;
    latch.cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

void Exchange::reset() {
  if (impl_->closed) return;
  impl_->closed = true;
  // Linger with a zero timeout makes the close send a reset instead of an orderly end; the closed
  // flag makes later writes fail and keeps finish from shutting down TLS.
  linger l{1, 0};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  impl_->state->close_fd(impl_->fd);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string default_cert_file() {
  return LH_DEVSITE_CERT;
}
std::string default_key_file() {
  return LH_DEVSITE_KEY;
}

void Server::State::serve(int fd) {
  // A peer that sends or takes nothing for this long is given up on, so that an idle connection (a
  // browser's spare one) does not keep its thread for ever. Far beyond any pause of a client on a
  // busy machine: a slow peer is never cut off by it (the server's stop ends waits at once).
  timeval tv{240, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  Exchange::Impl impl{this, ssl, fd};
  // finish runs after a request has been read: it ends TLS and the socket only if the script has
  // not reset it, and always frees the SSL object.
  auto finish = [&] {
    if (!impl.closed) {
      SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
      close_fd(fd);
    }
    SSL_free(ssl);
  };
  // A failed handshake closes the socket without finish, since there is no TLS session to shut
  // down.
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    ERR_clear_error();
    close_fd(fd);
    if (ssl) SSL_free(ssl);
    return;
  }

  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[16384];
  // Reads until the blank line that ends the head; any bytes after it are the start of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, std::size_t(n));
  }
  if (head_end == std::string::npos) {
    ERR_clear_error();
    finish();
    return;
  }

  RecordedRequest req;
  req.raw_head = data.substr(0, head_end + 4);
  std::string body = data.substr(head_end + 4);
  std::string_view head(req.raw_head);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The request line is split at its first and last space, so method, target and version stay
  // empty when the line has fewer than two spaces.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
  }
  std::size_t pos = line_end + 2;
  // Header lines without a colon are skipped, and values are trimmed of spaces and tabs.
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(trim(h.substr(colon + 1))));
  }
  std::size_t want = 0;
  // A missing or unreadable Content-Length means no body is expected; larger values are capped at
  // kMaxBody, and a peer that closes early leaves the body short.
  if (const std::string* cl = req.header("content-length"))
    want = std::strtoull(cl->c_str(), nullptr, 10);
  want = std::min(want, kMaxBody);
  while (body.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, std::size_t(n));
  }
  req.body = std::move(body);

  Handler handler;
  {
    std::lock_guard lock(mutex);
    // The request is recorded before its handler runs, so tests can see it even if the handler
    // never answers.
    recorded.push_back(req);
    handler = find_handler(req.method, req.path());
  }
  // The handler is called after the route lock is released, which lets it register routes of its
  // own.
  Exchange exchange(&impl, std::move(req));
  try {
    if (handler) {
      handler(exchange);
    } else {
      exchange.respond_json(404,
                            R"({"ok":false,"error":{"code":"not_found","message":"Not found."}})");
    }
  } catch (...) {
    // A failing script ends its connection; the server goes on.
  }
  ERR_clear_error();
  finish();
}

Server::Server(ServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.cert_file.empty()) state_->options.cert_file = default_cert_file();
  if (state_->options.key_file.empty()) state_->options.key_file = default_key_file();
}

Server::~Server() {
  stop();
}

std::expected<void, std::string> Server::start() {
  // Writes to a peer that has gone away then fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  State& s = *state_;
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (!s.ctx) return std::unexpected("TLS context could not be created");
  // Clients that offer only TLS versions older than 1.2 are refused.
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(s.ctx, s.options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx, s.options.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected("the server certificate or key could not be loaded");

  // Close-on-exec: programs a test starts (browser engines, openers) must not keep the port.
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return std::unexpected("no socket");
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.options.port);
  if (::inet_pton(AF_INET, s.options.bind.c_str(), &addr.sin_addr) != 1)
    return std::unexpected("bad bind address");
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected("cannot bind port " + std::to_string(s.options.port));
  if (::listen(s.listen_fd, 128) != 0) return std::unexpected("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);

  // The acceptor and each connection thread hold the shared State rather than the Server itself.
  auto state = state_;
  s.acceptor = std::thread([state] {
    while (!state->stopping) {
      pollfd p{state->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(state->conn_mutex);
      state->open_fds.insert(fd);
      state->threads.emplace_back([state, fd] { state->serve(fd); });
    }
  });
  return {};
}

void Server::stop() {
  State& s = *state_;
  // exchange makes stop do its work only once, whether it is called directly or by the destructor.
  if (s.stopping.exchange(true)) return;
  // The acceptor is joined first so that no connection thread is added after the list has been
  // taken.
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.conn_mutex);
    // Shutting the sockets down wakes threads blocked in reads or writes; each thread then closes
    // its own socket through close_fd.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(s.threads);
  }
  // The joins happen outside conn_mutex because each exiting thread takes that mutex in close_fd.
  for (auto& t : threads) t.join();
  if (s.ctx) SSL_CTX_free(s.ctx);
  s.ctx = nullptr;
}

void Server::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Server::fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

Handler Server::handler_for(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return state_->find_handler(method, path);
}

std::uint16_t Server::port() const {
  return state_->port;
}

std::string Server::connect_to() const {
  return "localhost:443:127.0.0.1:" + std::to_string(state_->port);
}

// Returns a copy, so callers can inspect it while new requests keep arriving.
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

void Server::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

}  // namespace lh::devsite
