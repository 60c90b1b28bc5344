#pragma once
// The HTTP transport under every site call: one request = one connection of its own, answers read
// as a head first and then the body chunk by chunk, so callers can decide on the head and cap the
// body. Headers and bodies are never logged here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lh::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method;  // GET, POST, ...
  std::string url;     // origin + request target, as the caller built it
  Headers headers;     // in order; values are sent as given
  std::optional<std::string> body;
  std::chrono::seconds timeout{30};  // total, from sending until the body has been read
  // Streaming reads. connect_timeout bounds making the connection (TLS included); read_timeout
  // bounds each wait for more of the answer: the head after sending, then every next_chunk() from
  // the moment it is called. Unset: only the total applies. The total and the read bound run on
  // the transport's clock (TransportSettings::clock); the connect bound is libcurl's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // A stop request ends the exchange in whatever wait it is in (TransportError::Aborted), from any
  // thread; the answer must still be dropped by its own thread.
  std::stop_token stop;
};

enum class TransportError {
  Setup,    // the client could not be built
  Send,     // not connected, TLS failed, not sent, or no answer head in time
  Read,     // the body broke off (reset, truncation, malformed transfer, time-out)
  Aborted,  // the request's stop token asked for it
};

// An answer whose head has arrived; the body is pulled chunk by chunk.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // Header fields in arrival order, repeated ones kept; values as received, surrounding blanks cut.
  virtual const Headers& headers() const = 0;
  // The next chunk, or nothing at the end of the body.
  virtual std::expected<std::optional<std::string>, TransportError> next_chunk() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and waits for the answer head. Taken by value: a caller that moves its
  // request in hands over the body instead of having it copied.
  virtual std::expected<std::unique_ptr<Response>, TransportError> send(Request request) = 0;
};

struct TransportSettings {
  // PEM bundle of trusted roots; empty means this build's own roots (libcurl's default bundle, and
  // in a loopback development build the embedded development CA beside it).
  std::string ca_bundle;
  // CURLOPT_CONNECT_TO entries ("localhost:443:127.0.0.1:40123"): tests reach an in-process site
  // while the URL and the certificate name stay as built.
  std::vector<std::string> connect_to;
  // Ends every exchange of the transport as a request's own stop token does (the program's exit).
  std::stop_token stop;
  // The clock the total and the read bound run on; empty: the steady clock. A test gives one that
  // moves only when it says, so that a limit ends an exchange when the test moves the clock past
  // it and never because the machine was slow to move the bytes.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// libcurl transport: one easy handle per request, TLS 1.2 minimum, peer and host verified,
// redirects not followed, HTTPS only, no cookie engine, proxies from the environment.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportSettings settings);
  std::expected<std::unique_ptr<Response>, TransportError> send(Request request) override;

 private:
  TransportSettings settings_;
};

// The bundle setting that stands for this build's own roots (empty: nothing is read from a path
// of the build).
std::string default_ca_bundle();

// Percent-encodes bytes libcurl refuses in a request target (raw spaces and bytes >= 0x80),
// upper-case hex.
std::string encode_request_target(std::string_view target);

// The first header value of that name (ASCII case-insensitive), if any.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace lh::net
