#pragma once
// The HTTP client of an upload to storage outside the site: built for one URL whose host resolved
// to public addresses only, and unable to connect anywhere else. libcurl gets those addresses as
// its only answer for the host, and the socket it opens is checked against them once more; no
// proxy (the environment's settings are ignored), no redirect, no default header, TLS verified,
// 120 s per request. The URL object that was tested is the one libcurl is given: its host is read
// back from libcurl's own URL handle and must be the tested one.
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

#include "net/http.h"
#include "net/public_address.h"
#include "util/url.h"

namespace lh::net {

inline constexpr std::chrono::seconds kPinnedRequestTimeout{120};
inline constexpr std::uint16_t kPinnedPort = 443;

struct SocketTarget {
  IpAddress address;
  std::uint16_t port = 0;
};

// How a pinned client finds and reaches its host. The program leaves both empty: the system
// resolver, and connections to the tested addresses themselves.
struct TransferNetwork {
  Resolver resolve;
  // Tests only: where a connection to a tested address really goes (a stand-in on the loopback).
  // It is asked after the address check has passed and cannot widen what passes it.
  std::function<std::optional<SocketTarget>(const IpAddress& tested)> connect_target;
  // Ends a transfer under way (the program's exit): libcurl's progress callback, which runs at
  // least about once a second, sees it.
  std::stop_token stop;
};

struct TransferRequest {
  std::string method;
  // Sent in this order; libcurl adds only Host and Content-Length.
  Headers headers;
  // Borrowed for the length of send(); sent as is, never copied.
  std::string_view body;
};

enum class TransferError {
  Setup,     // the request could not be built
  Send,      // not connected (an untested address included), TLS failed, no answer head
  Read,      // the body broke off or the request timed out
  TooLarge,  // the body passed the cap given to send()
  Aborted,   // the network's stop token asked for it
};

struct TransferAnswer {
  int status = 0;
  Headers headers;  // of the final answer head
  std::string body;
};

class PinnedTransferClient;

// Resolves the URL's host on port 443, tests every address (a single non-public one refuses the
// host) and builds the client for that URL. Nothing for a URL that is not https, names another
// port, has no host, does not resolve, or resolves to any address that is not public.
std::optional<PinnedTransferClient> resolve_public_addrs(const util::Url& url,
                                                         const TransferNetwork& network);

class PinnedTransferClient {
 public:
  PinnedTransferClient(PinnedTransferClient&&) noexcept;
  PinnedTransferClient& operator=(PinnedTransferClient&&) noexcept;
  ~PinnedTransferClient();

  const std::vector<IpAddress>& addresses() const;

  // One request to the client's URL. body_cap: read at most that many bytes of the answer's body
  // (one more fails with TooLarge); nothing: the body is not read at all.
  std::expected<TransferAnswer, TransferError> send(const TransferRequest& request,
                                                    std::optional<std::size_t> body_cap);

  struct Impl;

 private:
  friend std::optional<PinnedTransferClient> resolve_public_addrs(const util::Url&,
                                                                  const TransferNetwork&);
  explicit PinnedTransferClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lh::net
