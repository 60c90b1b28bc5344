/*
 * Builds the routes of a demo site for the in-process HTTPS test server. The site has one demo
 * account, a session store and HTML pages that need the session cookie. DemoSite keeps the signing
 * key, the live tokens, the open second-factor challenges and an optional clock behind one mutex,
 * so handlers running on different connections can share it. Sign-in goes through login or start,
 * then through login/mfa if a challenge was opened, and ends with a new em_session cookie. That
 * token is then checked by looking it up in the session map. install_site_routes installs the
 * other route groups first and the blob and attachment groups last, and a later route wins over an
 * earlier one with the same method and path.
 */
#include "devsite/site_routes.h"

#include "devsite/attachment_routes.h"
#include "devsite/blob_routes.h"
#include "devsite/board_routes.h"
#include "devsite/chat_stream_routes.h"
#include "devsite/form_upload_routes.h"
#include "devsite/mcp_routes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace lh::devsite {
namespace {

// Cuts only plain spaces, not tabs; request_session uses it on each cookie pair, so "a=1;
// em_session=x" gives the pair "em_session=x".
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Wall-clock milliseconds since the epoch; DemoSite::now_ms uses this when no time source has been
// set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Strings of different lengths are refused at once; CRYPTO_memcmp runs only on equal lengths, and
// its time does not depend on where the bytes first differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing key or a non-string value gives an empty string, so a body like {"email":5} compares
// as an empty email.
std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A short alias so handlers can write "return fail(...)" and send the error envelope
// {"ok":false,"error":{code,message}} with no extra headers.
void fail(Exchange& ex, int status, std::string_view code, std::string_view message) {
  respond_site_error(ex, status, code, message);
}

nlohmann::json user_of(const DemoAccount& a) {
  return {{"id", a.user_id}, {"email", a.email}, {"name", a.name}};
}

// A signed-in answer: a new session as the em_session cookie.
void signed_in(Exchange& ex, DemoSite& site, std::string_view status) {
  // Every signed-in answer gets a fresh token, so signing in twice leaves two live sessions.
  std::string token = site.issue_session(site.now_ms());
  nlohmann::json data = {{"user", user_of(site.account())},
                         {"currentTenantId", site.account().tenant_id}};
  // An empty status leaves the member out: the password-only sign-in sends none, and the
  // second-factor step sends "loggedIn".
  if (!status.empty()) data["status"] = status;
  // The cookie is Secure and HttpOnly, so it is sent only over HTTPS and page scripts cannot read
  // it.
  ex.respond_json(
      200, nlohmann::json{{"ok", true}, {"data", data}}.dump(),
      {{"Set-Cookie", "em_session=" + token + "; Path=/; Secure; HttpOnly; SameSite=Lax"}});
}

// The password step of the demo account: a challenge when it has a second factor.
void password_step(Exchange& ex, DemoSite& site) {
  // With no second-factor code on the account, the password alone signs in.
  const DemoAccount& a = site.account();
  if (a.mfa_code.empty()) return signed_in(ex, site, "");
  // The challenge was stored under this handle just before, so the lookup below finds it and c can
  // be dereferenced.
  std::string handle = site.open_challenge();
  auto c = site.challenge(handle);
  // The client sends the challenge handle back to login/mfa, with either a code or the
  // deviceRequestId. The match number, from 10 to 99, is what the device page shows next to the
  // request.
  nlohmann::json data = {{"status", "mfa"},
                         {"mfaRequired", true},
                         {"challenge", handle},
                         {"mfa",
                          {{"methods", {"totp", "device"}},
                           {"deviceRequestId", c->device_request_id},
                           {"matchNumber", c->match_number}}}};
  ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
}

// Parses without exceptions: bad JSON becomes a discarded value. Any non-object body is answered
// here with 400, and the caller must return when it gets nullopt, because an answer has already
// been sent.
std::optional<nlohmann::json> json_body(Exchange& ex) {
  auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(ex, 400, "invalid_request", "The request could not be read.");
    return std::nullopt;
  }
  return body;
}

// The value of `id=` in a form body.
std::string form_id(std::string_view body) {
  auto at = body.find("id=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = body.substr(at + 3);
  return std::string(rest.substr(0, rest.find('&')));
}

// The demo signs in only in the program; closing the site window there brings its sign-in back.
constexpr std::string_view kInTheApp =
    "Close this window and sign in with your email and password in the LanternHook app.";

constexpr std::string_view kReportCsv = "week,deals,won\n49,12,5\n50,15,7\n";

// Escapes & < > and double quotes, which is enough for element text and double-quoted attributes:
// "Ada & Co" becomes "Ada &amp; Co".
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// A page of its own for every address a user can reach: a title and a line.
std::string page(std::string_view title, std::string_view line = "LanternHook demo workspace.") {
  // The title is escaped once and used twice, in the <title> and in the <h1>.
  std::string t = escape_html(title);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         " - LanternHook</title></head>\n<body><main><h1>" + t + "</h1><p>" + escape_html(line) +
         "</p></main></body></html>\n";
}

void html(Exchange& ex, int status, const std::string& body) {
  ex.respond(status, {{"Content-Type", "text/html; charset=utf-8"}}, body);
}

// Whether the query (with its leading '?', or empty) holds the pair key=value exactly.
bool query_has(std::string_view query, std::string_view key, std::string_view value) {
  if (query.starts_with('?')) query.remove_prefix(1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key && pair.substr(eq + 1) == value)
      return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Percent-encodes every byte except letters, digits and - . _ *, with uppercase hex:
// "/settings/agents" becomes "%2Fsettings%2Fagents". It is used for the next= parameter of the
// sign-in redirect.
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += char(c);
    } else {
      out += '%';
      // The high nibble comes first and the low nibble second, so the byte 0x2F becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A signed-in page of the demo workspace: who is signed in, a report to download, an export the
// page makes itself (a data: URL), a link to another site (which the program opens outside), and
// new windows the page opens for a site path or blank (kept as window.blankWindow).
// A part of the demo workspace that has nothing in it: who is signed in and a line.
std::string section_page(std::string_view title, const DemoAccount& a) {
  std::string t = escape_html(title);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         " - LanternHook</title></head>\n<body><main><h1>" + t +
         "</h1><p id=\"who\">Signed in as " + escape_html(a.name) + " (" +
         escape_html(a.tenant_name) +
         ")</p>\n<p>There is nothing here yet in the demo workspace.</p></main></body></html>\n";
}

// The pages of the workspace that the program's menus lead to, beyond those of workspace_page.
struct SectionPage {
  const char* path;
  const char* title;
};
constexpr SectionPage kSectionPages[] = {
    {"/today", "Today"},
    {"/contacts", "Contacts"},
    {"/companies", "Companies"},
    {"/campaigns", "Campaigns"},
    {"/campaigns/new", "New campaign"},
    {"/opportunities", "Pipeline"},
    {"/targets", "Targets"},
    {"/projects", "Projects"},
    {"/pages", "Pages"},
    {"/reports", "Reports"},
    {"/reports/explorer", "Report explorer"},
    {"/agents", "Agents"},
    {"/compose", "Compose email"},
    {"/calendar", "Calendar"},
    {"/conversations", "Conversations"},
    {"/sms", "SMS"},
    {"/outbox", "Outbox"},
    {"/lists", "Lists"},
    {"/activities", "Activities"},
    {"/notifications", "Notifications"},
    {"/dialer", "Dialer"},
    {"/developers", "Developers & API"},
    {"/support", "Contact support"},
    {"/settings/agents", "Agent settings"},
    {"/settings/agentic-registry", "Agentic registry"},
    {"/settings/integrations", "Integrations & channels"},
    {"/settings/brand/voice", "Writing voice"},
    {"/settings/ai-residency", "AI residency"},
    {"/settings/usage", "Workspace usage"},
    {"/settings/connect", "API & MCP"},
    {"/settings/forms", "Forms"},
    {"/settings/templates", "Templates & snippets"},
    {"/settings/scheduling", "Scheduling"},
    {"/settings/connected", "Connected accounts"},
    {"/settings/mailbox", "Mailbox sync"},
    {"/settings/phone", "Phone & voicemail"},
    {"/settings/webhooks", "Webhooks"},
    {"/settings/data", "Export"},
};

// The sign-in providers whose start address the sign-in screen and the browser sign-in open.
std::optional<std::string_view> provider_name(std::string_view provider) {
  if (provider == "apple") return "Apple";
  if (provider == "microsoft") return "Microsoft";
  if (provider == "linkedin") return "LinkedIn";
  if (provider == "google") return "Google";
  return std::nullopt;
}

// Same head as page(), plus a list of links and two buttons that open windows from script.
std::string workspace_page(std::string_view title, const DemoAccount& a) {
  std::string t(title);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         " - LanternHook</title></head>\n<body><main><h1>" + t +
         "</h1><p id=\"who\">Signed in as " + a.name + " (" + a.tenant_name +
         ")</p>\n<ul><li><a id=\"report\" href=\"/files/report.csv\">Download the weekly "
         "report</a></li>\n<li><a id=\"export\" download=\"tasks.csv\" "
         "href=\"data:text/csv;charset=utf-8,task%2Cdue%0ACall%20Ada%2CMonday%0A\">Export the "
         "tasks</a></li>\n<li><a id=\"outside\" href=\"https://outside.example/guide\">Read the "
         "guide</a></li>\n<li><a id=\"tasks\" href=\"/tasks\">Tasks</a></li></ul>\n"
         "<p><button id=\"open-tasks-window\" onclick=\"window.open('/tasks')\">Tasks in a new "
         "window</button> <button id=\"open-blank-window\" "
         "onclick=\"window.blankWindow = window.open('about:blank')\">A blank window</button></p>"
         "</main></body></html>\n";
}

}  // namespace

// Each DemoSite has its own random 32-byte signing key. A token is only honoured while it is in
// this instance's sessions_ map, so tokens from another instance are never live here.
DemoSite::DemoSite(DemoAccount account) : account_(std::move(account)) {
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  signing_key_.assign(reinterpret_cast<char*>(key), sizeof key);
}

std::string DemoSite::issue_session(std::int64_t now_ms, std::int64_t lifetime_ms) {
  // The session id is put in the claims and kept as the map value, so revoke_sid can end every
  // token that carries it.
  std::string sid = util::uuid_v4().value_or("sid-unavailable");
  nlohmann::json claims = {{"sid", sid}, {"exp", now_ms + lifetime_ms}, {"sub", account_.user_id}};
  // The token is the base64url of the claims JSON, a dot, and the base64url of the 32-byte
  // HMAC-SHA256 of that encoded payload. For example, now_ms 1000 gives an "exp" of 1000 plus
  // lifetime_ms.
  std::string payload = util::base64url_encode(claims.dump());
  auto mac = util::hmac_sha256(signing_key_, payload);
  std::string token = payload + "." +
                      util::base64url_encode(
                          std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  // Only the map insert needs the lock; building the token before it keeps the lock held for a
  // short time.
  std::lock_guard lock(mutex_);
  sessions_[token] = sid;
  return token;
}

std::int64_t DemoSite::now_ms() const {
  // The source is copied out under the lock and called after the lock is released. A source that
  // calls back into the site therefore cannot deadlock on the non-recursive mutex.
  std::function<std::int64_t()> source;
  {
    std::lock_guard lock(mutex_);
    source = time_source_;
  }
  return source ? source() : lh::devsite::now_ms();
}

void DemoSite::set_time_source(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  time_source_ = std::move(now_ms);
}

// A token is live exactly while it is a key in sessions_; the lookup is by the whole token string.
std::optional<std::string> DemoSite::session_sid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void DemoSite::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

bool DemoSite::revoke_sid(const std::string& sid) {
  std::lock_guard lock(mutex_);
  // Erases every token with that sid and reports whether at least one was removed, so a second
  // call with the same sid returns false.
  return std::erase_if(sessions_, [&](const auto& entry) { return entry.second == sid; }) > 0;
}

// Accepts the cookie first and then a bearer token, the same order that /api/auth/me uses.
bool signed_in(const RecordedRequest& request, const DemoSite& site) {
  auto token = request_session(request);
  if (!token) token = request_bearer(request);
  return token && site.session_sid(*token).has_value();
}

void respond_site_error(Exchange& ex, int status, std::string_view code, std::string_view message,
                        const HeaderList& extra) {
  ex.respond_json(
      status,
      nlohmann::json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump(),
      extra);
}

// The scheme match is case-sensitive and needs one space: "Bearer abc" gives "abc", while "bearer
// abc" gives nothing.
std::optional<std::string> request_bearer(const RecordedRequest& request) {
  const std::string* auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

std::size_t DemoSite::live_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string DemoSite::open_challenge() {
  DemoChallenge c;
  // The handle and the device request id are separate values: the sign-in client holds the handle,
  // and the device page deals only with the request id.
  c.device_request_id = "dev-" + util::uuid_v4().value_or("request");
  unsigned char r = 0;
  RAND_bytes(&r, 1);
  // One random byte modulo 90, plus 10, keeps the number in the range 10 to 99.
  c.match_number = 10 + r % 90;
  std::string handle = "srv-" + util::uuid_v4().value_or("challenge");
  std::lock_guard lock(mutex_);
  challenges_[handle] = c;
  return handle;
}

std::optional<DemoChallenge> DemoSite::challenge(const std::string& handle) const {
  std::lock_guard lock(mutex_);
  auto it = challenges_.find(handle);
  if (it == challenges_.end()) return std::nullopt;
  return it->second;
}

void DemoSite::close_challenge(const std::string& handle) {
  std::lock_guard lock(mutex_);
  challenges_.erase(handle);
}

// Only a challenge that is still Pending can be decided, and the first match is changed. A request
// that was already approved or denied gives false, and the routes turn that into a 404.
bool DemoSite::decide_device_request(const std::string& request_id, bool approve) {
  std::lock_guard lock(mutex_);
  for (auto& [handle, c] : challenges_) {
    if (c.device_request_id != request_id || c.device != DemoChallenge::Device::Pending) continue;
    c.device = approve ? DemoChallenge::Device::Approved : DemoChallenge::Device::Denied;
    return true;
  }
  return false;
}

// Counts how many times the client polled before the device decided; an unknown handle is ignored.
void DemoSite::count_pending_answer(const std::string& handle) {
  std::lock_guard lock(mutex_);
  if (auto it = challenges_.find(handle); it != challenges_.end()) ++it->second.pending_answers;
}

// Returns a copy, so the device page can loop over it without holding the lock.
std::map<std::string, DemoChallenge> DemoSite::challenges() const {
  std::lock_guard lock(mutex_);
  return challenges_;
}

// Splits the Cookie header on ';', trims spaces and returns the value of the first em_session
// pair. "a=1; em_session=tok" gives "tok", and "em_session=" gives an empty string that matches no
// session.
std::optional<std::string> request_session(const RecordedRequest& request) {
  const std::string* cookie = request.header("cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "em_session")
      return std::string(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

void install_site_routes(Server& server, DemoSite& site) {
  // These groups are installed first, so a route below with the same method and path replaces
  // theirs.
  install_form_upload_routes(server, site);
  install_mcp_routes(server,
                     {.key = site.account().mcp_key, .workspace_id = site.account().tenant_id});
  install_pairing_routes(server, site);
  install_board_routes(server, site);
  install_chat_stream_routes(server, site);
  // Takes a cookie or a bearer token. Any token that is missing or not live gets 401, and a live
  // one gets the one account and its single owner membership.
  server.route("GET", "/api/auth/me", [&site](Exchange& ex) {
    auto token = request_session(ex.request());
    if (!token) token = request_bearer(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond_json(
          401,
          R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      return;
    }
    const DemoAccount& a = site.account();
    nlohmann::json data = {{"user", {{"id", a.user_id}, {"email", a.email}, {"name", a.name}}},
                           {"currentTenantId", a.tenant_id},
                           {"memberships",
                            {{{"tenantId", a.tenant_id},
                              {"name", a.tenant_name},
                              {"role", "owner"},
                              {"active", true}}}},
                           {"supportSession", nullptr}};
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
  });

  // Sign-out of the cookie session: the session ends and the cookie is cleared.
  server.route("DELETE", "/api/auth/login", [&site](Exchange& ex) {
    // Only a cookie session is ended here. The clearing cookie is sent even when there was no
    // session, so sign-out always succeeds.
    if (auto token = request_session(ex.request())) site.revoke(*token);
    ex.respond_json(200, R"({"ok":true,"data":{"signedOut":true}})",
                    {{"Set-Cookie", "em_session=; Path=/; Max-Age=0; HttpOnly; Secure"}});
  });

  // The demo account has one workspace: switching to it rotates the session, any other is refused.
  server.route("POST", "/api/auth/switch_tenant", [&site](Exchange& ex) {
    // Only the cookie is accepted here. A non-object body or any tenant id other than the
    // account's is refused with 403 before the session is touched.
    auto token = request_session(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond_json(
          401,
          R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      return;
    }
    auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
    const DemoAccount& a = site.account();
    if (!body.is_object() || body.value("tenantId", "") != a.tenant_id) {
      ex.respond_json(
          403,
          R"({"ok":false,"error":{"code":"forbidden","message":"You are not a member of that workspace."}})");
      return;
    }
    // The old token is revoked before the new one is issued, so after a switch exactly one token
    // of this sign-in is live.
    site.revoke(*token);
    std::string next = site.issue_session(site.now_ms());
    nlohmann::json answer = {{"ok", true}, {"data", {{"currentTenantId", a.tenant_id}}}};
    ex.respond_json(200, answer.dump(),
                    {{"Set-Cookie", "em_session=" + next + "; Path=/; HttpOnly; Secure"}});
  });

  // Revocation of a browser-paired session by its sid, with that session's bearer token.
  server.fallback([&site](Exchange& ex) {
    // The fallback answers every request that no route matches, so it handles the sid-in-path
    // session revocation and the HTML not-found pages as well.
    const RecordedRequest& r = ex.request();
    constexpr std::string_view prefix = "/api/auth/sessions/";
    if (r.method == "DELETE" && r.path().starts_with(prefix)) {
      // For example, "DELETE /api/auth/sessions/abc" gives the sid "abc".
      std::string sid = r.path().substr(prefix.size());
      auto bearer = request_bearer(r);
      auto owner = bearer ? site.session_sid(*bearer) : std::nullopt;
      if (!owner) {
        ex.respond_json(
            401,
            R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      } else if (*owner != sid || !site.revoke_sid(sid)) {
        ex.respond_json(404, R"({"ok":false,"error":{"code":"not_found","message":"Not found."}})");
      } else {
        ex.respond_json(200, R"({"ok":true,"data":{"revoked":true}})");
      }
      return;
    }
    // Addresses that carry their own part in the path: the sign-in providers' starts and the
    // e-mail links.
    if (r.method == "GET") {
      constexpr std::string_view social = "/api/auth/social/";
      const std::string path = r.path();
      // For example, "/api/auth/social/google/start" leaves the provider "google" between the
      // prefix and the "/start" suffix.
      if (path.starts_with(social) && path.ends_with("/start")) {
        std::string_view provider = std::string_view(path).substr(
            social.size(), path.size() - social.size() - std::string_view("/start").size());
        if (auto name = provider_name(provider)) {
          return html(ex, 200,
                      page("Sign in with " + std::string(*name),
                           "The demo workspace has no " + std::string(*name) + " sign-in. " +
                               std::string(kInTheApp)));
        }
      }
      if (path.starts_with("/verify/") || path == "/api/auth/verify") {
        return html(ex, 200,
                    page("Link expired",
                         "The demo workspace sends no e-mail links. " + std::string(kInTheApp)));
      }
      // A non-API GET gets an HTML 404 page. API paths and other methods get the JSON not-found
      // answer below.
      if (!path.starts_with("/api/"))
        return html(
            ex, 404,
            page("Page not found", "There is no page at this address in the demo workspace."));
    }
    ex.respond_json(404, R"({"ok":false,"error":{"code":"not_found","message":"Not found."}})");
  });

  server.route("POST", "/api/auth/login", [&site](Exchange& ex) {
    auto body = json_body(ex);
    if (!body) return;
    const DemoAccount& a = site.account();
    // The email is compared ignoring ASCII case and the password compared exactly. A wrong email
    // and a wrong password give the same error.
    if (lower(text_member(*body, "email")) != lower(a.email) ||
        !same_secret(text_member(*body, "password"), a.password))
      return fail(ex, 401, "invalid_credentials", "The email or password is incorrect.");
    password_step(ex, site);
  });

  server.route("POST", "/api/auth/start", [&site](Exchange& ex) {
    auto body = json_body(ex);
    if (!body) return;
    const DemoAccount& a = site.account();
    const bool known = lower(text_member(*body, "email")) == lower(a.email);
    auto send_link = body->find("send_link");
    // A send_link of true answers check_email whether or not the email is known; isNew tells which
    // it was, and no password is checked.
    if (send_link != body->end() && *send_link == true) {
      return (void)ex.respond_json(
          200,
          nlohmann::json{{"ok", true},
                         {"data", {{"status", "check_email"}, {"isNew", !known}, {"sent", true}}}}
              .dump());
    }
    // The demo account has a password: an e-mail without it is a refused sign-in, never a
    // success without a session.
    if (known) {
      if (!same_secret(text_member(*body, "password"), a.password))
        return fail(ex, 401, "invalid_credentials", "The email or password is incorrect.");
      return password_step(ex, site);
    }
    // An unknown email without send_link gets the same check_email answer, with isNew true.
    ex.respond_json(200, R"({"ok":true,"data":{"status":"check_email","isNew":true,"sent":true}})");
  });

  server.route("POST", "/api/auth/register", [&site](Exchange& ex) {
    auto body = json_body(ex);
    if (!body) return;
    // Only the demo account's email is taken; any other address gets check_email and no account is
    // made.
    if (lower(text_member(*body, "email")) == lower(site.account().email))
      return fail(ex, 409, "email_taken", "An account with this email already exists.");
    ex.respond_json(200, R"({"ok":true,"data":{"status":"check_email","sent":true}})");
  });

  server.route("POST", "/api/auth/register/resend", [](Exchange& ex) {
    // Any JSON object is accepted; a body that cannot be read still gets 400.
    if (!json_body(ex)) return;
    ex.respond_json(200, R"({"ok":true,"data":{}})");
  });

  server.route("POST", "/api/auth/login/mfa", [&site](Exchange& ex) {
    auto body = json_body(ex);
    if (!body) return;
    std::string handle = text_member(*body, "challenge");
    auto c = site.challenge(handle);
    // An unknown handle, or one whose challenge was already closed by a successful sign-in, reads
    // as an expired sign-in.
    if (!c) return fail(ex, 401, "CHALLENGE_EXPIRED", "This sign-in has expired. Sign in again.");
    if (text_member(*body, "method") == "device") {
      if (text_member(*body, "deviceRequestId") != c->device_request_id)
        return fail(ex, 400, "invalid_request", "Unknown device request.");
      // A denied challenge stays open, so every later poll gets the same denial.
      if (c->device == DemoChallenge::Device::Denied) {
        return fail(ex, 401, "UNAUTHENTICATED", "The sign-in was denied on your device.");
      }
      // Not approved yet: the sign-in screen asks again after a while.
      if (c->device == DemoChallenge::Device::Pending) {
        // Approved falls through past this check to close the challenge and sign in.
        site.count_pending_answer(handle);
        return fail(ex, 400, "PENDING", "Approve the sign-in on your device.");
      }
    } else if (!same_secret(text_member(*body, "code"), site.account().mfa_code)) {
      return fail(ex, 401, "invalid_code", "That code is not correct.");
    }
    // The challenge is closed before the answer, so the same handle cannot sign in twice.
    site.close_challenge(handle);
    signed_in(ex, site, "loggedIn");
  });

  // The demo's "device": lists the pending device requests with their match numbers and approves
  // or denies them.
  server.route("GET", "/dev/device-requests", [&site](Exchange& ex) {
    std::string html =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Device requests - "
        "LanternHook</title></head>\n<body><main><h1>Device requests</h1>\n";
    // Only Pending challenges are listed. Each gets two forms whose hidden id field carries the
    // device request id to the approve or deny route.
    for (const auto& [handle, c] : site.challenges()) {
      if (c.device != DemoChallenge::Device::Pending) continue;
      html += "<p>Match number " + std::to_string(c.match_number) +
              " <form method=\"post\" action=\"/dev/device-requests/approve\"><input "
              "type=\"hidden\" name=\"id\" value=\"" +
              c.device_request_id +
              "\"><button>Approve</button></form><form method=\"post\" "
              "action=\"/dev/device-requests/deny\"><input type=\"hidden\" name=\"id\" "
              "value=\"" +
              c.device_request_id + "\"><button>Deny</button></form></p>\n";
    }
    html += "</main></body></html>\n";
    ex.respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, html);
  });
  // One loop registers both routes; the captured flag chooses the decision, and an unknown or
  // already decided id gets a 404 page.
  for (bool approve : {true, false}) {
    server.route("POST", approve ? "/dev/device-requests/approve" : "/dev/device-requests/deny",
                 [&site, approve](Exchange& ex) {
                   bool done = site.decide_device_request(form_id(ex.request().body), approve);
                   ex.respond(done ? 200 : 404, {{"Content-Type", "text/html; charset=utf-8"}},
                              page(done ? (approve ? "Approved" : "Denied") : "Not found"));
                 });
  }

  // The workspace pages need the session cookie, as the real site's do: without one they send the
  // browser to the site's own sign-in page with the page to come back to.
  auto workspace_route = [&server, &site](std::string path, std::function<std::string()> make) {
    server.route("GET", path, [&site, path, make = std::move(make)](Exchange& ex) {
      auto token = request_session(ex.request());
      if (!token || !site.session_sid(*token)) {
        ex.respond(302, {{"Location", "/login?next=" + form_encode(path)}}, "");
        return;
      }
      html(ex, 200, make());
    });
  };
  for (const char* p : {"/", "/overview", "/inbox", "/chat", "/tasks", "/help", "/settings"}) {
    std::string path = p;
    // A path such as "/tasks" gives the title "tasks", and the next line changes its first
    // lowercase letter to uppercase.
    std::string title = path == "/" ? "Home" : path.substr(1);
    title[0] = char(title[0] - 'a' + 'A');
    workspace_route(path, [&site, title] { return workspace_page(title, site.account()); });
  }
  for (const SectionPage& p : kSectionPages) {
    std::string title = p.title;
    workspace_route(p.path, [&site, title] { return section_page(title, site.account()); });
  }

  // The site's own sign-in pages.
  server.route("GET", "/login", [](Exchange& ex) { html(ex, 200, page("Sign in", kInTheApp)); });
  server.route("GET", "/signin", [&site](Exchange& ex) {
    // The query is everything after the path, with its '?' kept, which is the form that query_has
    // accepts.
    const std::string query = ex.request().target.substr(ex.request().path().size());
    if (query_has(query, "intent", "create")) {
      return html(
          ex, 200,
          page("Create your account", "The demo workspace has one account, " +
                                          site.account().email + ". " + std::string(kInTheApp)));
    }
    if (query_has(query, "method", "passkey")) {
      return html(ex, 200,
                  page("Sign in with a passkey",
                       "The demo workspace has no passkeys. " + std::string(kInTheApp)));
    }
    html(ex, 200, page("Sign in", kInTheApp));
  });
  server.route("GET", "/forgot-password", [](Exchange& ex) {
    html(ex, 200,
         page("Reset your password",
              "The demo workspace sends no e-mail: its password is the one devsite was started "
              "with (--password or LH_DEVSITE_PASSWORD). " +
                  std::string(kInTheApp)));
  });
  server.route("GET", "/terms", [](Exchange& ex) {
    html(ex, 200,
         page("Terms of service", "The demo workspace is for development and testing only."));
  });
  server.route("GET", "/privacy", [](Exchange& ex) {
    html(ex, 200,
         page("Privacy policy",
              "The demo workspace keeps its data in memory and forgets it when it stops."));
  });
  // Like the workspace pages, the report needs a live cookie session. Without one it answers a
  // plain-text 401 instead of a redirect, because it is a download.
  server.route("GET", "/files/report.csv", [&site](Exchange& ex) {
    auto token = request_session(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond(401, {{"Content-Type", "text/plain"}}, "Sign in to continue.\n");
      return;
    }
    ex.respond(200,
               {{"Content-Type", "text/csv"},
                {"Content-Disposition", "attachment; filename=\"report.csv\""}},
               std::string(kReportCsv));
  });

  // Installed last, so any of these routes with the same method and path as one above would win.
  install_blob_routes(server);
  install_attachment_routes(server, site);
}

}  // namespace lh::devsite
