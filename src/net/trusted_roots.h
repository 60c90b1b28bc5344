#pragma once
// The roots a connection trusts, parsed once per bundle file and shared by every client of the
// process: parsing a full system bundle costs tens of milliseconds, and clients are short-lived.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace lh::net {

using StorePtr = std::shared_ptr<X509_STORE>;

// The parsed bundle (null when it cannot be read).
StorePtr shared_store(const std::string& bundle);

// This build's own roots: libcurl's default bundle and, in a build for a loopback development
// origin, the development CA embedded at build time beside it (null when they cannot be read).
// Nothing of the build folder is read.
StorePtr build_roots();

// CURLOPT_SSL_CTX_FUNCTION with the store as CURLOPT_SSL_CTX_DATA: libcurl hands over the
// connection's SSL_CTX before the handshake; verification stays libcurl's.
CURLcode install_store(CURL*, void* ssl_ctx, void* store);

}  // namespace lh::net
