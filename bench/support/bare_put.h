#pragma once
// The bare baseline of an upload: one PUT with libcurl and only what TLS to the development site
// needs.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/trust.h"

namespace lh::bench {

inline std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// PUTs `bytes` to `url`, trusting the development CA as the program does: from memory, never from
// a file. `connect_to` ("host:port:address:port"), if given, is where the site really listens.
// Whether the site answered 200.
inline bool bare_put(const std::string& url, std::span<const std::uint8_t> bytes,
                     const std::string& connect_to = "") {
  CURL* c = curl_easy_init();
  curl_slist* to = connect_to.empty() ? nullptr : curl_slist_append(nullptr, connect_to.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string_view ca = net::development_ca_pem();
  curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes.data()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bytes.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(to);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status == 200;
}

}  // namespace lh::bench
