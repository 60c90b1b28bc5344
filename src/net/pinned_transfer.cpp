/*
 * Builds a libcurl client bound to one tested HTTPS URL and the public addresses its host resolved
 * to, then sends requests through it. resolve_public_addrs checks the URL, loads the trusted
 * roots, parses the URL into libcurl's URL handle and reads its parts back, resolves the host,
 * hands libcurl the addresses as its only answer, and configures the easy handle once. open_socket
 * checks each connection against the stored addresses and port 443. send builds a header list per
 * call, points the handle at an Exchange on its own stack that on_header and on_body fill, then
 * clears those pointers and maps the outcome to a TransferError. Impl is heap-owned, so the `this`
 * given to libcurl stays valid when the client is moved.
 */
#include "net/pinned_transfer.h"

#include "net/curl_setup.h"
#include "net/trusted_roots.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/ascii.h"

namespace lh::net {

// Named outside the anonymous namespace: PinnedTransferClient::Impl holds them.
struct PinnedUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PinnedEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

namespace {

// Where libcurl wants to connect, as an address and port.
std::optional<SocketTarget> peer_of(const curl_sockaddr& a) {
  // The addrlen checks make sure the buffer holds a whole sockaddr of that family before it is
  // copied out; any other family yields nothing, and open_socket then refuses the connection.
  SocketTarget t;
  if (a.family == AF_INET && a.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, &a.addr, sizeof in);
    t.address.family = IpAddress::Family::V4;
    std::memcpy(t.address.bytes.data(), &in.sin_addr, 4);
    t.port = ntohs(in.sin_port);
    return t;
  }
  if (a.family == AF_INET6 && a.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a.addr, sizeof in6);
    t.address.family = IpAddress::Family::V6;
    std::memcpy(t.address.bytes.data(), &in6.sin6_addr, 16);
    t.port = ntohs(in6.sin6_port);
    return t;
  }
  return std::nullopt;
}

// Rewrites libcurl's peer address in place (its buffer holds any socket address).
void redirect_peer(curl_sockaddr& a, const SocketTarget& to) {
  // Any family other than V4 is written as IPv6. The family and length are rewritten along with
  // the address, and open_socket creates its socket from the rewritten family, so a redirect may
  // change the family.
  if (to.address.family == IpAddress::Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(to.port);
    std::memcpy(&in.sin_addr, to.address.bytes.data(), 4);
    std::memcpy(&a.addr, &in, sizeof in);
    a.family = AF_INET;
    a.addrlen = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(to.port);
    std::memcpy(&in6.sin6_addr, to.address.bytes.data(), 16);
    std::memcpy(&a.addr, &in6, sizeof in6);
    a.family = AF_INET6;
    a.addrlen = sizeof in6;
  }
}

// What one request collects from libcurl's callbacks.
struct Exchange {
  // Empty means the caller does not want the body; on_body then stops the transfer at its first
  // call.
  std::optional<std::size_t> body_cap;
  TransferAnswer answer;
  // Set by the first body call; header lines arriving after that are trailers and are ignored.
  bool head_done = false;
  bool too_large = false;
  bool skipped = false;
};

// libcurl passes each head line here, the status line included. For an interim 100 answer followed
// by 200, the fields gathered under the 100 are cleared when the "HTTP/" line of the 200 arrives,
// so only the final head's fields remain. Returning the full length lets the transfer go on.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (ex->head_done) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    ex->answer.headers.clear();  // a new head after a 1xx answer
    return line.size();
  }
  if (line == "\r\n" || line == "\n") return line.size();
  // A line that header_field does not accept is dropped, and the transfer goes on.
  if (auto field = header_field(line)) ex->answer.headers.push_back(std::move(*field));
  return line.size();
}

// Any return other than len makes libcurl stop with CURLE_WRITE_ERROR; the flags let send tell a
// refused body from a real failure. With a cap of 10 and 6 bytes held, a 4-byte chunk fits
// exactly, but a 5-byte chunk makes 11 and sets too_large.
size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::size_t len = size * n;
  ex->head_done = true;
  if (!ex->body_cap) {
    ex->skipped = true;  // the answer's body is not wanted: stop reading it
    return 0;
  }
  if (ex->answer.body.size() + len > *ex->body_cap) {
    ex->too_large = true;
    return 0;
  }
  ex->answer.body.append(data, len);
  return len;
}

}  // namespace

struct PinnedTransferClient::Impl {
  StorePtr roots;  // first: outlives the handles below
  std::unique_ptr<CURLU, PinnedUrlDeleter> url;
  std::unique_ptr<CURL, PinnedEasyDeleter> easy;
  Slist resolve;
  // The only peers open_socket admits; filled by resolve_public_addrs.
  std::vector<IpAddress> addresses;
  TransferNetwork network;

  // Only the socket for the connection itself is allowed, and only to a stored address on port
  // 443. CURL_SOCKET_BAD makes libcurl fail the connect, which send reports as Send because no
  // status arrived. connect_target runs only after that check, and if it returns nothing the
  // connection is refused.
  static curl_socket_t open_socket(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (purpose != CURLSOCKTYPE_IPCXN || !address) return CURL_SOCKET_BAD;
    auto peer = peer_of(*address);
    bool tested = peer && peer->port == kPinnedPort &&
                  std::find(self->addresses.begin(), self->addresses.end(), peer->address) !=
                      self->addresses.end();
    if (!tested) return CURL_SOCKET_BAD;
    if (self->network.connect_target) {
      auto to = self->network.connect_target(peer->address);
      if (!to) return CURL_SOCKET_BAD;
      redirect_peer(*address, *to);
    }
    // SOCK_CLOEXEC keeps the descriptor out of any program this process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  bool configure() {
    CURL* e = easy.get();
    bool ok = set_verified_https(e, roots.get());
    // Once one option fails, ok stays false and the later setopt calls are skipped by
    // short-circuiting.
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_CURLU, url.get());
    set(CURLOPT_PROXY, "");  // explicitly none: the environment's proxy settings do not apply
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kPinnedRequestTimeout).count()));
    // Large bodies go out in 1 MiB writes rather than libcurl's default 64 KiB.
    set(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    set(CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    // A default stop token can never be stopped, so the progress callback is installed only when a
    // stop can actually come.
    if (network.stop.stop_possible()) {
      set(CURLOPT_NOPROGRESS, 0L);
      set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      set(CURLOPT_XFERINFODATA, this);
    }
    return ok;
  }

  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send
  // reports as Aborted.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(self_ptr)->network.stop.stop_requested() ? 1 : 0;
  }
};

std::optional<PinnedTransferClient> resolve_public_addrs(const util::Url& url,
                                                         const TransferNetwork& network) {
  curl_global_once();
  // Each refusal returns before anything is allocated or resolved.
  if (url.scheme != "https" || !url.host || url.host->empty() || url.opaque_path)
    return std::nullopt;
  if (url.port && *url.port != kPinnedPort) return std::nullopt;
  if (!url.username.empty() || !url.password.empty()) return std::nullopt;
  const std::string& host = *url.host;

  auto impl = std::make_unique<PinnedTransferClient::Impl>();
  impl->network = network;
  std::string bundle = default_ca_bundle();
  // The build's own roots when the default bundle is empty, otherwise a store made from that
  // bundle.
  impl->roots = bundle.empty() ? build_roots() : shared_store(bundle);
  if (!impl->roots) return std::nullopt;
  impl->url.reset(curl_url());
  impl->easy.reset(curl_easy_init());
  if (!impl->url || !impl->easy) return std::nullopt;

  // libcurl's URL object is made once from the tested URL's own serialisation, and every part of
  // it must read back as the tested URL's (the part setters would rewrite percent escapes, so the
  // object is not assembled part by part). The request is sent from this object as it is.
  CURLU* u = impl->url.get();
  const std::string href = url.href();
  if (curl_url_set(u, CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [u](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(u, which, &text, 0);
    if (rc != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const std::string want_path = url.path.empty() ? "/" : url.path;
  // An empty tested path is compared as "/". If libcurl reads back any port, user, password or
  // fragment, the URL is refused.
  if (part(CURLUPART_SCHEME) != "https" || part(CURLUPART_HOST) != host ||
      part(CURLUPART_PATH) != want_path || part(CURLUPART_QUERY) != url.query ||
      part(CURLUPART_PORT) || part(CURLUPART_USER) || part(CURLUPART_PASSWORD) ||
      part(CURLUPART_FRAGMENT))
    return std::nullopt;

  // Returns nothing if the name does not resolve or if any of its addresses is not public.
  auto addresses = resolve_public_host(host, kPinnedPort, network.resolve);
  if (!addresses) return std::nullopt;
  impl->addresses = std::move(*addresses);

  // libcurl's only answer for the host: the tested addresses (an address literal needs none).
  bool literal = IpAddress::parse(host).has_value() || host.front() == '[';
  if (!literal) {
    std::string entry = host + ":" + std::to_string(kPinnedPort) + ":";
    for (std::size_t i = 0; i < impl->addresses.size(); ++i) {
      const IpAddress& a = impl->addresses[i];
      if (i) entry += ',';
      entry += a.family == IpAddress::Family::V6 ? "[" + a.text() + "]" : a.text();
    }
    if (!append(impl->resolve, entry)) return std::nullopt;
  }
  if (!impl->configure()) return std::nullopt;
  return PinnedTransferClient(std::move(impl));
}

// Defined here, where Impl is complete, because the unique_ptr needs Impl's full type to move and
// destroy it.
PinnedTransferClient::PinnedTransferClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PinnedTransferClient::PinnedTransferClient(PinnedTransferClient&&) noexcept = default;
PinnedTransferClient& PinnedTransferClient::operator=(PinnedTransferClient&&) noexcept = default;
PinnedTransferClient::~PinnedTransferClient() = default;

const std::vector<IpAddress>& PinnedTransferClient::addresses() const {
  return impl_->addresses;
}

std::expected<TransferAnswer, TransferError> PinnedTransferClient::send(
    const TransferRequest& request, std::optional<std::size_t> body_cap) {
  // Checked before anything is set up, so a stopped program starts no new transfer.
  if (impl_->network.stop.stop_requested()) return std::unexpected(TransferError::Aborted);
  CURL* e = impl_->easy.get();
  Slist headers;
  bool ok = true;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    // A line break or NUL in a header line would split it: never sent.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        h.name.find_first_of(std::string_view(":\r\n\0 ", 5)) != std::string::npos ||
        h.name.empty())
      return std::unexpected(TransferError::Setup);
    if (util::ascii_iequals(h.name, "content-type")) has_content_type = true;
    ok = ok && append(headers, h.name + ": " + h.value);
  }
  // None of libcurl's own defaults: no Accept, no Expect, and no form Content-Type for a body.
  ok = ok && append(headers, "Accept:") && append(headers, "Expect:");
  // An empty "Name:" line tells libcurl to drop its own header of that name; a Content-Type the
  // caller gave is sent instead.
  if (!has_content_type) ok = ok && append(headers, "Content-Type:");
  if (!ok) return std::unexpected(TransferError::Setup);

  Exchange ex;
  ex.body_cap = body_cap;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEDATA, &ex);
  if (!ok) return std::unexpected(TransferError::Setup);

  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  // Stays 0 when no answer head arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps options between requests: drop what points into this call's frame.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  // Checked first: the cap stops libcurl with a write error, which would otherwise be reported as
  // Read.
  if (ex.too_large) return std::unexpected(TransferError::TooLarge);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(TransferError::Aborted);
  // A write error caused by a body the caller did not want counts as success. Any other failure is
  // Read once a status has arrived (for example, a timeout after a 200 head) and Send before that.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.skipped))
    return std::unexpected(status > 0 ? TransferError::Read : TransferError::Send);
  // A status of 0, or one with more than three digits, is reported as Send.
  if (status < 100 || status > 999) return std::unexpected(TransferError::Send);
  ex.answer.status = int(status);
  return std::move(ex.answer);
}

}  // namespace lh::net
