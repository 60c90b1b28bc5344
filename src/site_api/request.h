#pragma once
// The request routine: builds one site-API request, attaches the session credential, sends it and
// hands the answer to the answer routine.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "site_api/answer.h"
#include "site_api/services.h"

namespace lh::site_api {

inline constexpr char kClientStartFailed[] = "Could not start the secure CRM connection";
inline constexpr char kServiceUnavailable[] = "CRM service is unavailable";
inline constexpr char kPairedSwitchRefused[] =
    "Choose the other workspace in browser Settings > Apps, then pair this app again. Your current "
    "workspace has not changed.";
inline constexpr char kUserAgent[] = "lanternhook-desktop/0.2.5";

// A client for one request: the shared settings (x-client-app, user agent, TLS, no redirects, no
// cookie engine) over the configured transport. Built per request and dropped with it.
class SiteClient {
 public:
  explicit SiteClient(std::shared_ptr<net::Transport> transport)
      : transport_(std::move(transport)) {}
  // A request with the client's default headers and its own total time limit.
  net::Request request(std::string method, std::string url,
                       std::chrono::seconds timeout = std::chrono::seconds{30}) const;
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(
      net::Request request) const {
    return transport_->send(std::move(request));
  }

 private:
  std::shared_ptr<net::Transport> transport_;
};

// Its transfers end once the program's exit began (Services::exiting)...
std::expected<SiteClient, std::string> build_site_client(const Services& s);
// ... or, for farewell work that exit lets finish for a while, once `until` is asked to stop.
std::expected<SiteClient, std::string> build_site_client(const Services& s, std::stop_token until);

struct ApiRequest {
  std::string origin;
  std::string path;
  std::string method;  // GET, POST, PUT, DELETE or PATCH
  std::optional<nlohmann::ordered_json> body;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> mutation_id;
  std::optional<std::string> if_unmodified_since;
  std::optional<ActionOwner> owner;
};

std::expected<ApiResult, std::string> send_api_request(Services& s, const ApiRequest& request);
// The same without an owner (used by api_request).
std::expected<ApiResult, std::string> site_api_request(Services& s, ApiRequest request);
// Without an owner and without a mutation id.
std::expected<ApiResult, std::string> site_api_call(Services& s, ApiRequest request);

}  // namespace lh::site_api
