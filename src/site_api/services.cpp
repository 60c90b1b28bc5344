/*
 * Keeps the build's compiled-in site origin in one function-local static string.
 */
#include "site_api/services.h"

namespace lh::site_api {

const std::string& configured_site_origin() {
  static const std::string origin = LH_SITE_ORIGIN;
  return origin;
}

}  // namespace lh::site_api
