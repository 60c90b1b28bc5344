#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "net/curl_setup.h"
#include "net/http.h"
#include "net/trust.h"
#include "net/trusted_roots.h"
#include "util/ascii.h"

namespace lh::net {

namespace {
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// OpenSSL works out a certificate's extensions the first time a handshake looks at them and keeps
// the result in the certificate. The store is shared by every connection of the process, so that
// is done here, once, before any handshake: two first handshakes on two threads would race.
void settle_certificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(cert, -1, 0);
}
}  // namespace

StorePtr shared_store(const std::string& bundle) {
  static std::mutex mutex;
  static std::map<std::string, StorePtr> stores;
  std::lock_guard lock(mutex);
  auto it = stores.find(bundle);
  if (it != stores.end()) return it->second;
  StorePtr store(X509_STORE_new(), StoreDeleter{});
  if (!store || X509_STORE_load_file(store.get(), bundle.c_str()) != 1) return nullptr;
  settle_certificates(store.get());
  stores.emplace(bundle, store);
  return store;
}

StorePtr build_roots() {
  static std::once_flag once;
  static StorePtr built;
  std::call_once(once, [] {
    StorePtr store(X509_STORE_new(), StoreDeleter{});
    CURL* easy = curl_easy_init();
    if (!store || !easy) {
      if (easy) curl_easy_cleanup(easy);
      return;
    }
    // libcurl's own default bundle and folder, as it would load them for a handle.
    char* cainfo = nullptr;
    char* capath = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &capath);
    bool loaded = false;
    if (cainfo) loaded = X509_STORE_load_file(store.get(), cainfo) == 1;
    if (capath) loaded = X509_STORE_load_path(store.get(), capath) == 1 || loaded;
    if (!cainfo && !capath) loaded = X509_STORE_set_default_paths(store.get()) == 1;
    curl_easy_cleanup(easy);
    if (!loaded) return;
    if (std::string_view pem = development_ca_pem(); !pem.empty()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      if (bio) BIO_free(bio);
      bool added = cert && X509_STORE_add_cert(store.get(), cert) == 1;
      if (cert) X509_free(cert);
      if (!added) return;
    }
    settle_certificates(store.get());
    built = std::move(store);
  });
  return built;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

namespace {

using Clock = std::chrono::steady_clock;

// One transfer driven on the caller's thread through a private multi handle, so the head can be
// handed back before the body is read. The write callback holds at most one chunk; further data
// waits in libcurl (paused) until the caller asks for it. A stop request wakes the wait from any
// thread (curl_multi_wakeup). The total and the read bound are kept here, on the transport's
// clock, and checked at least every poll_ms().
class CurlResponse final : public Response {
 public:
  CurlResponse() = default;
  ~CurlResponse() override {
    // First: a stop request running now finishes before the multi handle goes.
    wake_.reset();
    wake_ended_.reset();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  bool start(Request& r, const TransportSettings& s) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return false;
    // Either the bundle the settings name, or the build's own roots; parsed once, not per handle.
    store_ = s.ca_bundle.empty() ? build_roots() : shared_store(s.ca_bundle);
    if (!store_) return false;
    bool ok = set_verified_https(easy_, store_.get());
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(easy_, o, v) == CURLE_OK; };
    set(CURLOPT_URL, r.url.c_str());
    if (s.clock) clock_ = s.clock;
    deadline_ = now() + r.timeout;
    if (r.connect_timeout)
      set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(long(r.connect_timeout->count()), 1));
    read_timeout_ = r.read_timeout;
    for (const auto& c : s.connect_to)
      if (!append(connect_to_, c)) ok = false;
    if (connect_to_) set(CURLOPT_CONNECT_TO, connect_to_.get());

    if (r.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body) {
      body_ = std::move(*r.body);
      set(CURLOPT_POSTFIELDS, body_.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
    }
    for (const auto& h : r.headers) {
      // A line break or NUL in a header line would split it: never sent.
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
      if (!append(headers_, h.name + ": " + h.value)) ok = false;
    }
    // No "Expect: 100-continue" of libcurl's own for larger bodies: one round trip per request.
    if (!append(headers_, "Expect:")) ok = false;
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    set(CURLOPT_WRITEDATA, this);
    if (!ok) return false;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return false;
    stop_ = r.stop;
    ended_ = s.stop;
    auto wake = std::function<void()>([m = multi_] { curl_multi_wakeup(m); });
    if (stop_.stop_possible()) wake_.emplace(stop_, wake);
    if (ended_.stop_possible()) wake_ended_.emplace(ended_, wake);
    return true;
  }

  // Drives the transfer until the final answer head has arrived.
  std::expected<void, TransportError> await_head() {
    last_data_ = now();
    while (!head_done_) {
      if (stopped()) return std::unexpected(TransportError::Aborted);
      if (finished_ || idle_expired() || past_deadline())
        return std::unexpected(TransportError::Send);
      if (!step(true)) return std::unexpected(TransportError::Send);
    }
    return {};
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return response_headers_; }

  std::expected<std::optional<std::string>, TransportError> next_chunk() override {
    // Time spent by the caller between reads does not count against the read bound.
    last_data_ = now();
    for (;;) {
      if (stopped()) return std::unexpected(TransportError::Aborted);
      if (!chunk_.empty()) {
        std::string out = std::move(chunk_);
        chunk_.clear();
        if (paused_) {
          paused_ = false;
          curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data at once
        }
        return std::optional<std::string>(std::move(out));
      }
      if (finished_) {
        if (result_ != CURLE_OK) return std::unexpected(TransportError::Read);
        return std::optional<std::string>{};
      }
      if (idle_expired() || past_deadline()) return std::unexpected(TransportError::Read);
      if (!step(false)) return std::unexpected(TransportError::Read);
    }
  }

 private:
  bool stopped() const { return stop_.stop_requested() || ended_.stop_requested(); }
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  bool idle_expired() const { return read_timeout_ && now() - last_data_ >= *read_timeout_; }
  bool past_deadline() const { return now() >= deadline_; }

  // How long one poll may wait: short enough to notice either bound in time (and a clock a test
  // moved within a poll's length).
  int poll_ms() const {
    const Clock::time_point at = now();
    Clock::time_point wake = deadline_;
    if (read_timeout_) wake = std::min(wake, last_data_ + *read_timeout_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - at);
    return int(std::clamp<long>(long(left.count()) + 1, 1, 200));
  }

  // One round of the transfer; waits for the socket only when nothing the caller waits for
  // happened.
  bool step(bool want_head) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
    if (finished_ || !chunk_.empty() || (want_head && head_done_)) return true;
    if (running == 0) {
      finished_ = true;
      if (result_ == CURLE_OK) result_ = CURLE_RECV_ERROR;
      return true;
    }
    if (stopped()) return true;  // the caller's loop reports it
    return curl_multi_poll(multi_, nullptr, 0, poll_ms(), nullptr) == CURLM_OK;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    self->last_data_ = self->now();
    // Trailers after the body are not part of the head (and callers hold on to the head's headers).
    if (self->head_done_) return line.size();
    if (line.starts_with("HTTP/")) {
      // A new head (after 1xx answers): start over.
      self->response_headers_.clear();
      auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          char c = line[i];
          if (c < '0' || c > '9') return 0;
          code = code * 10 + (c - '0');
        }
      }
      self->status_ = code;
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      if (self->status_ >= 200) self->head_done_ = true;
      return line.size();
    }
    // A folded or odd line (no colon) is ignored.
    if (auto field = header_field(line)) self->response_headers_.push_back(std::move(*field));
    return line.size();
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::size_t len = size * n;
    if (!self->chunk_.empty()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->last_data_ = self->now();
    self->chunk_.assign(data, len);
    return len;
  }

  StorePtr store_;  // outlives the handles below
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Slist headers_;
  Slist connect_to_;
  std::string body_;
  int status_ = 0;
  Headers response_headers_;
  bool head_done_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string chunk_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::function<Clock::time_point()> clock_;  // empty: the steady clock
  Clock::time_point deadline_;                // of the total
  Clock::time_point last_data_;
  std::stop_token stop_;   // the request's
  std::stop_token ended_;  // the transport's
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  std::optional<std::stop_callback<std::function<void()>>> wake_ended_;
};

}  // namespace

CurlTransport::CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {
  curl_global_once();
}

std::expected<std::unique_ptr<Response>, TransportError> CurlTransport::send(Request request) {
  if (request.stop.stop_requested() || settings_.stop.stop_requested())
    return std::unexpected(TransportError::Aborted);
  auto response = std::make_unique<CurlResponse>();
  if (!response->start(request, settings_)) return std::unexpected(TransportError::Setup);
  if (auto head = response->await_head(); !head) return std::unexpected(head.error());
  return std::unique_ptr<Response>(std::move(response));
}

std::string default_ca_bundle() {
  return {};
}

std::string encode_request_target(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (util::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

}  // namespace lh::net
