/*
 * Implements the helpers that every libcurl handle here shares: a one-time, thread-safe global
 * initialization, a header-list append that keeps ownership straight, the fixed verified-HTTPS
 * option set and the splitting of a header line.
 */
#include "net/curl_setup.h"

#include <mutex>

#include "net/trusted_roots.h"

namespace lh::net {

void curl_global_once() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until curl_global_init has returned.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_slist_append returns the list's head, which is new when `list` was empty. The old nodes
// become part of that list, so release() must come before reset(); otherwise reset would free
// nodes the list still uses. On failure `list` keeps its old head.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

bool set_verified_https(CURL* e, X509_STORE* roots) {
  bool ok = true;
  // Short-circuit: once one option is refused, the remaining ones are not set.
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  // CAINFO and CAPATH are cleared so that libcurl loads no file bundle, and the SSL_CTX callback
  // installs `roots` as the whole trust store.
  if (roots) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_store);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots));
  }
  return ok;
}

// For example, "Content-Type: \ttext/html\r\n" gives {"Content-Type", "text/html"}. Only the value
// is trimmed, not the name.
std::optional<Header> header_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  return Header{std::string(line.substr(0, colon)), std::string(value)};
}

}  // namespace lh::net
