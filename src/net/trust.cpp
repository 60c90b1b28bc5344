/*
 * Gives out the embedded development CA and server PEM texts only when the build's site origin is
 * one of three loopback HTTPS origins; every other build gets empty views.
 */
#include "net/trust.h"

#include "build_config.h"

extern const char kLhDevCaPem[];
extern const char kLhDevServerPem[];

namespace lh::net {

bool is_loopback_dev_origin(std::string_view origin) {
  return origin == "https://localhost" || origin == "https://127.0.0.1" ||
         origin == "https://[::1]";
}

std::string_view development_ca_pem() {
  return is_loopback_dev_origin(build::kSiteOrigin) ? std::string_view(kLhDevCaPem)
                                                    : std::string_view();
}

std::string_view development_server_pem() {
  return is_loopback_dev_origin(build::kSiteOrigin) ? std::string_view(kLhDevServerPem)
                                                    : std::string_view();
}

}  // namespace lh::net
