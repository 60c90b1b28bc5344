/*
 * Runs the browser hand-off that signs a desktop app in. The app registers a request, a person
 * approves or denies it on an HTML page, the app polls for the outcome and then redeems a one-time
 * code for a session. PairingDesk keeps the requests and the redeemable codes in two maps under
 * one mutex. The routes installed here change them only through its methods and take every time
 * from site.now_ms(), so open, decide, take_code and the poll route judge expiry by the same
 * clock. Each registration also adds a GET route for polling that one request.
 */
#include "devsite/pairing_routes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "devsite/site_routes.h"
#include "util/base64.h"
#include "util/rfc3339.h"
#include "util/url.h"

namespace lh::devsite {
namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // On failure the result is empty rather than partly random, which callers detect by its size.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) out.clear();
  return out;
}

std::string random_digits(std::size_t n) {
  std::string out;
  for (unsigned char b : random_bytes(n)) out += char('0' + b % 10);
  // Each byte gives one digit; if random_bytes failed the result is n zeros, so callers always get
  // n digits.
  return out.size() == n ? out : std::string(n, '0');
}

bool same_secret(const std::string& a, const std::string& b) {
  // Sizes are compared first because CRYPTO_memcmp needs a common length; the byte comparison then
  // takes the same time wherever the strings differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The approval page passes all text supplied by a client through this before putting it in markup
// or attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Missing members and non-string values both read as empty, so a numeric "client" fails the
// desktop check just as a missing one does.
std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first pair with the key wins; a missing key gives an empty string.
std::string form_value(std::string_view body, std::string_view key) {
  for (const auto& pair : util::parse_form_query(body))
    if (pair.key == key) return pair.value;
  return {};
}

std::string html_page(std::string_view title, const std::string& content) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         " - LanternHook</title></head>\n<body><main><h1>" + std::string(title) + "</h1>\n" +
         content + "</main></body></html>\n";
}

// The open requests with their match numbers, to approve or deny, and a code to type instead.
std::string approval_page(const DemoSite& site, std::string_view title) {
  std::string content;
  const std::int64_t now = site.now_ms();
  int shown = 0;
  for (const DemoHandoff& h : site.pairing().requests()) {
    // Decided and expired requests stay in the desk but are left off the page.
    if (h.decision != DemoHandoff::Decision::Pending || now >= h.expires_at_ms) continue;
    ++shown;
    content += "<section class=\"request\"><p>Match number <strong>" +
               std::to_string(h.match_number) + "</strong>: " + html_escape(h.device_label) +
               " for " + html_escape(h.email_hint) + "</p>";
    // Each request gets an approve form and a deny form that post its id, matching the two POST
    // routes installed below.
    for (const char* action : {"approve", "deny"}) {
      content += std::string("<form method=\"post\" action=\"/dev/pairing-requests/") + action +
                 "\"><input type=\"hidden\" name=\"id\" value=\"" + html_escape(h.request_id) +
                 "\"><button>" + (std::string_view(action) == "approve" ? "Approve" : "Deny") +
                 "</button></form>";
    }
    content += "</section>\n";
  }
  if (shown == 0) content += "<p>No app is waiting for approval.</p>\n";
  content +=
      "<form method=\"post\" action=\"/dev/pairing-requests/code\"><button>Show a code to type "
      "in the app</button></form>\n";
  return html_page(title, content);
}

void html(Exchange& ex, int status, const std::string& body) {
  ex.respond(status, {{"Content-Type", "text/html; charset=utf-8"}}, body);
}

}  // namespace

DemoHandoff PairingDesk::open(std::string email_hint, std::string device_label,
                              std::int64_t now_ms) {
  DemoHandoff h;
  // The random parts are made before the lock is taken; only the insertion is guarded.
  h.request_id = "hr_" + util::base64url_encode(random_bytes(12));
  h.poll_token =
      std::string(build::kHandoffPollTokenPrefix) + util::base64url_encode(random_bytes(32));
  // Two random digits taken mod 90 plus 10 keep the number within 10..99; for example "95" gives
  // 15.
  h.match_number = 10 + std::stoi(random_digits(2)) % 90;
  h.expires_at_ms = now_ms + kLifetimeMs;
  h.email_hint = std::move(email_hint);
  h.device_label = std::move(device_label);
  std::lock_guard lock(mutex_);
  // The caller gets a copy; later decisions change only the stored entry, which find and requests
  // copy out again.
  requests_[h.request_id] = h;
  return h;
}

std::optional<DemoHandoff> PairingDesk::find(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

std::vector<DemoHandoff> PairingDesk::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<DemoHandoff> out;
  for (const auto& [id, h] : requests_) out.push_back(h);
  return out;
}

bool PairingDesk::decide(const std::string& request_id, bool approve, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(request_id);
  // Only a pending request that has not expired can be decided, so a second decision, or one made
  // after expiry, returns false.
  if (it == requests_.end() || it->second.decision != DemoHandoff::Decision::Pending ||
      now_ms >= it->second.expires_at_ms)
    return false;
  DemoHandoff& h = it->second;
  h.decision = approve ? DemoHandoff::Decision::Approved : DemoHandoff::Decision::Denied;
  if (approve) {
    h.handoff_code = random_digits(3) + "-" + random_digits(3);
    // An approval code expires with its request rather than getting a fresh lifetime. An equal
    // code already in the map gets this new expiry.
    codes_[h.handoff_code] = h.expires_at_ms;
  }
  return true;
}

std::string PairingDesk::issue_code(std::int64_t now_ms) {
  std::string code = random_digits(6);
  std::lock_guard lock(mutex_);
  codes_[code] = now_ms + kLifetimeMs;
  return code;
}

bool PairingDesk::take_code(const std::string& code, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  const bool live = now_ms < it->second;
  // The code is removed even when it has expired, so each code succeeds at most once and a stale
  // one is cleared on its first use.
  codes_.erase(it);
  return live;
}

void install_pairing_routes(Server& server, DemoSite& site) {
  // Registration: answers the request's ids and match number and adds the request's poll route.
  server.route("POST", "/api/auth/handoff/requests", [&server, &site](Exchange& ex) {
    auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
    if (!body.is_object() || text_member(body, "client") != "desktop")
      return respond_site_error(ex, 400, "invalid_request", "The request could not be read.");
    const std::int64_t now = site.now_ms();
    DemoHandoff h = site.pairing().open(text_member(body, "email_hint"),
                                        text_member(body, "device_label"), now);
    const std::string request_id = h.request_id;
    // Adding a route from inside a handler works because serve releases the route lock before
    // calling the handler. The poll route captures the id by value and looks up the request's
    // current state on each call.
    server.route(
        "GET", "/api/auth/handoff/requests/" + request_id, [&site, request_id](Exchange& poll) {
          auto found = site.pairing().find(request_id);
          const std::string* token = poll.request().header("x-poll-token");
          // A missing header, an unknown id and a wrong token all give the same 401.
          if (!found || !token || !same_secret(*token, found->poll_token))
            return respond_site_error(poll, 401, "unauthenticated", "Unknown hand-off request.");
          nlohmann::json data;
          // Denial is checked before expiry and expiry before approval, so an approved request
          // polled after it expires reports "expired" and no longer shows its code.
          if (found->decision == DemoHandoff::Decision::Denied) {
            data["status"] = "denied";
          } else if (site.now_ms() >= found->expires_at_ms) {
            data["status"] = "expired";
          } else if (found->decision == DemoHandoff::Decision::Approved) {
            data["status"] = "approved";
            data["handoff_code"] = found->handoff_code;
          } else {
            data["status"] = "pending";
          }
          poll.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
        });
    nlohmann::json data = {{"request_id", h.request_id},
                           {"poll_token", h.poll_token},
                           {"match_number", h.match_number},
                           {"expires_at", util::unix_ms_to_rfc3339(h.expires_at_ms).value_or("")}};
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
  });

  // Redemption: a code from an approval or from the page, once, for a new session.
  server.route("POST", "/api/auth/handoff/redeem", [&site](Exchange& ex) {
    auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
    if (!body.is_object() || text_member(body, "client") != "desktop")
      return respond_site_error(ex, 400, "invalid_request", "The request could not be read.");
    const std::int64_t now = site.now_ms();
    // take_code consumes the code, so a second redeem with the same code fails with invalid_code.
    if (!site.pairing().take_code(text_member(body, "code"), now))
      return respond_site_error(ex, 400, "invalid_code", "That code is not valid any more.");
    const DemoAccount& a = site.account();
    std::string token = site.issue_session(now);
    nlohmann::json data = {{"token", token},
                           {"sid", site.session_sid(token).value_or("")},
                           {"user", {{"id", a.user_id}, {"email", a.email}, {"name", a.name}}},
                           {"workspace", {{"id", a.tenant_id}, {"name", a.tenant_name}}}};
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
  });

  // The same page is served at two paths with different titles; the title is captured by value
  // because the loop variable ends with each pass.
  for (const char* path : {"/dev/pairing-requests", "/settings/apps"}) {
    std::string title =
        std::string_view(path) == "/settings/apps" ? "Apps" : "App sign-in requests";
    server.route("GET", path,
                 [&site, title](Exchange& ex) { html(ex, 200, approval_page(site, title)); });
  }
  for (bool approve : {true, false}) {
    server.route("POST", approve ? "/dev/pairing-requests/approve" : "/dev/pairing-requests/deny",
                 [&site, approve](Exchange& ex) {
                   bool done = site.pairing().decide(form_value(ex.request().body, "id"), approve,
                                                     site.now_ms());
                   // 404 covers an unknown id as well as a request that was already decided or has
                   // expired.
                   html(ex, done ? 200 : 404,
                        html_page(done ? (approve ? "Approved" : "Denied") : "Not found", ""));
                 });
  }
  // Codes from this page have no request behind them, and the app redeems them the same way as
  // approval codes.
  server.route("POST", "/dev/pairing-requests/code", [&site](Exchange& ex) {
    std::string code = site.pairing().issue_code(site.now_ms());
    html(ex, 200,
         html_page("Your code", "<p>Type this code in the app: <strong id=\"code\">" + code +
                                    "</strong></p>\n"));
  });
}

}  // namespace lh::devsite
