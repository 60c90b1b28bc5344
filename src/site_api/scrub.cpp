/*
 * Strips members with sensitive-looking keys from a JSON tree. scrub walks arrays and objects
 * recursively, and erases every object member that is_sensitive_key matches, together with its
 * whole subtree.
 */
#include "site_api/scrub.h"

#include "site_api/validators.h"
#include "util/ascii.h"

namespace lh::site_api {
namespace {

template <class Json>
void scrub(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) scrub(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (is_sensitive_key(it.key())) {
        it = value.erase(it);
      } else {
        scrub(*it);
        ++it;
      }
    }
  }
}

}  // namespace

// Case-insensitive: "AccessToken" contains "token" and is removed, while "challengeId" matches
// neither a word nor an exact name and stays.
bool is_sensitive_key(std::string_view key) {
  std::string k = util::ascii_lower(key);
  for (std::string_view word : {"token", "secret", "password", "cookie", "authorization"})
    if (k.find(word) != std::string::npos) return true;
  return k == "apikey" || k == "api_key" || k == "devlink" || k == "dev_link" || k == "challenge";
}

void scrub_sensitive_fields(nlohmann::json& value) {
  scrub(value);
}
void scrub_sensitive_fields(nlohmann::ordered_json& value) {
  scrub(value);
}

}  // namespace lh::site_api
