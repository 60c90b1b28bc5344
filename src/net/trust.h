#pragma once
// What this build trusts beside the system's roots: the development CA and the development site's
// certificate, embedded at build time, and only in a build for a loopback development origin.
// Nothing here reads a file.
#include <string_view>

namespace lh::net {

// https://localhost, https://127.0.0.1 or https://[::1], without a port or a path.
bool is_loopback_dev_origin(std::string_view origin);

// The embedded development CA (PEM); empty in a build for any other origin.
std::string_view development_ca_pem();
// The development site's own certificate (PEM), which the webviews accept for the configured
// origin's host; empty in a build for any other origin.
std::string_view development_server_pem();

}  // namespace lh::net
