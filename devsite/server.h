#pragma once
// A small HTTPS server standing in for the site. Tests run it in-process on 127.0.0.1 with an
// ephemeral port and scripted routes that control every byte of an answer (repeated headers,
// chunked or broken-off bodies, stalls, resets, latches). Every request is recorded exactly as
// received. One request per connection: each answer ends with the connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lh::devsite {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string version;
  std::string raw_head;  // request line and header lines, CRLFs included
  HeaderList headers;    // name and value (value as sent after the colon, blanks cut)
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // First value of that header (ASCII case-insensitive), or nothing.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// Released once by a test; answers waiting on it then go on.
class Latch {
 public:
  void release();
  bool released() const;

 private:
  friend class Exchange;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class Server;

// The answer side of one connection.
class Exchange {
 public:
  const RecordedRequest& request() const { return request_; }
  // Raw bytes, as they are. False once the peer is gone.
  bool write(std::string_view bytes);
  // A whole answer with Content-Length (and a reason phrase).
  bool respond(int status, const HeaderList& headers, std::string_view body);
  bool respond_json(int status, std::string_view json, const HeaderList& extra = {});
  // Waits; false when the peer closed the connection or the server is stopping.
  bool pause(std::chrono::milliseconds duration);
  // Says nothing until the peer hangs up or the server stops: a stall that only the client's own
  // limit (or its stop) can end.
  void hold();
  // Waits for the latch; false when the server is stopping.
  bool wait(Latch& latch);
  // Abortive close: the peer sees a connection reset.
  void reset();

 private:
  friend class Server;
  struct Impl;
  Exchange(Impl* impl, RecordedRequest request) : impl_(impl), request_(std::move(request)) {}
  Impl* impl_;
  RecordedRequest request_;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  std::string cert_file;  // empty: the development certificate of this build
  std::string key_file;
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
};

std::string reason_phrase(int status);
std::string default_cert_file();
std::string default_key_file();

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::expected<void, std::string> start();
  void stop();

  // Exact path (before '?'); method "*" matches any. Later routes win over earlier ones.
  void route(std::string method, std::string path, Handler handler);
  // For requests no route matches (default: 404 JSON).
  void fallback(Handler handler);
  // The handler that answers `method` and `path` now (a route's, else the fallback; empty for the
  // built-in 404), so that a test can wrap it, say to hold the answer.
  Handler handler_for(std::string_view method, std::string_view path) const;

  std::uint16_t port() const;
  // CURLOPT_CONNECT_TO entry that sends https://localhost here.
  std::string connect_to() const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lh::devsite
