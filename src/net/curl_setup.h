#pragma once
// What every libcurl handle of this module shares: the one-time global set-up, header lists, the
// verified-HTTPS options and the reading of an answer's header line.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace lh::net {

// curl_global_init, once per process.
void curl_global_once();

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a line; false (the list unchanged) when libcurl has no memory for it.
bool append(Slist& list, const std::string& line);

// HTTPS only, TLS 1.2 at least, peer and host verified, redirects not followed, the path sent as
// given, no signals, no content coding asked for; with `roots`, exactly those roots are trusted
// (else libcurl's built-in ones). False when libcurl refuses an option.
bool set_verified_https(CURL* easy, X509_STORE* roots);

// "Name: value" of an answer's header line, the value without blanks around it nor the line end;
// none for a line without a colon.
std::optional<Header> header_field(std::string_view line);

}  // namespace lh::net
