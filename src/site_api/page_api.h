#pragma once
// Command `api_request`: the page's site-API requests, sent with the stored credential.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kUseBrowserSignIn[] = "Use the native browser sign-in commands";
inline constexpr char kUseAccountSignIn[] = "Use the native account sign-in commands";
inline constexpr char kInvalidMethod[] = "Invalid HTTP method";
inline constexpr char kUnsupportedMethod[] = "Unsupported HTTP method";

// The call's named arguments, already type-checked by the command bridge.
struct ApiRequestArgs {
  std::string api_origin;  // apiOrigin
  std::string method;
  std::string path;
  std::optional<nlohmann::ordered_json> body;      // JSON null counts as absent
  std::optional<std::string> idempotency_key;      // idempotencyKey
  std::optional<std::string> if_unmodified_since;  // ifUnmodifiedSince
  std::optional<std::string> client_mutation_id;   // clientMutationId
};

// The ApiResult as {"status", "body", "retryAfter"}, or the failure sentence.
std::expected<nlohmann::ordered_json, std::string> api_request(Services& s,
                                                               const ApiRequestArgs& args);

bool is_http_method_token(std::string_view method);

}  // namespace lh::site_api
