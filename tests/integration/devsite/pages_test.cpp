// Every address that the program's menus and its sign-in screen open on the development site
// answers a page of its own (HTML with a title), signed in and signed out, and never the API's
// JSON. The addresses come from the program's own tables, so a new menu entry or sign-in link
// without a page fails here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser_signin/pairing_rules.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "net/http.h"
#include "shell/page_table.h"
#include "site_api/account_links.h"
#include "site_host/menu_actions.h"
#include "site_host/rules/menu_rules.h"
#include "site_host/rules/site_entries.h"

namespace lh::devsite {
namespace {

// Requests are sent to this origin, and on_site strips it from the program's URLs again.
constexpr char kOrigin[] = "https://localhost";

struct Answer {
  int status = 0;
  std::string content_type;
  std::string location;
  std::string body;
};

struct Site {
  DemoSite site{DemoAccount{.password = "test-password"}};
  Server server;
  // Optional so that it can be built only after start(), since its settings take
  // server.connect_to().
  std::optional<net::CurlTransport> transport;

  Site() {
    install_site_routes(server, site);
    EXPECT_TRUE(server.start());
    transport.emplace(net::TransportSettings{net::default_ca_bundle(), {server.connect_to()}});
  }

  // Reads the status, Content-Type, Location and the whole body; if the send fails, the Answer
  // keeps status 0 and empty strings.
  Answer get(const std::string& target, const std::optional<std::string>& session) {
    net::Request r{"GET", kOrigin + target, {}, std::nullopt, std::chrono::seconds(120)};
    if (session) r.headers.push_back({"Cookie", "em_session=" + *session});
    auto answer = transport->send(r);
    EXPECT_TRUE(answer) << target;
    Answer out;
    if (!answer) return out;
    out.status = (*answer)->status();
    if (auto v = net::find_header((*answer)->headers(), "Content-Type")) out.content_type = *v;
    if (auto v = net::find_header((*answer)->headers(), "Location")) out.location = *v;
    while (auto chunk = (*answer)->next_chunk()) {
      if (!*chunk) break;
      out.body += **chunk;
    }
    return out;
  }

  // The page a browser ends on, following the site's redirects on its own origin.
  Answer visit(std::string target, const std::optional<std::string>& session,
               std::vector<std::string>& hops) {
    // At most five requests are made. A redirect is followed only when the status is 3xx and
    // Location is a path on this origin. Example: /overview with no session gives 302 to
    // /login?next=%2Foverview and then 200, so hops holds one entry. After five redirects, an
    // empty Answer with status 0 is returned.
    for (int i = 0; i < 5; ++i) {
      Answer a = get(target, session);
      if (a.status < 300 || a.status >= 400 || !a.location.starts_with("/")) return a;
      hops.push_back(a.location);
      target = a.location;
    }
    return {};
  }
};

// Returns the text between the first <title> and the first </title> (7 is the length of
// "<title>"), so "<title>Sign in - LanternHook</title>" gives "Sign in - LanternHook"; it returns
// empty if either tag is missing or they are out of order.
std::string title_of(const std::string& html) {
  const auto open = html.find("<title>");
  const auto close = html.find("</title>");
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return html.substr(open + 7, close - open - 7);
}

// What the user sees at the address: "status title", or why it is no page.
std::string seen(Site& s, const std::string& target, const std::optional<std::string>& session,
                 std::vector<std::string>* hops_out = nullptr) {
  std::vector<std::string> hops;
  Answer a = s.visit(target, session, hops);
  if (hops_out) *hops_out = hops;
  // JSON is checked first, so a JSON body is reported as such whatever its content type; with
  // exceptions off, a body that is not JSON (including an empty one) parses as discarded instead
  // of throwing.
  if (!nlohmann::json::parse(a.body, nullptr, false).is_discarded()) return "JSON " + a.body;
  if (!a.content_type.starts_with("text/html")) return "not HTML: " + a.content_type;
  const std::string title = title_of(a.body);
  // A page needs both a non-empty title and an <h1>; otherwise the whole body is returned to show
  // what came back.
  if (title.empty() || a.body.find("<h1>") == std::string::npos) return "no title: " + a.body;
  return std::to_string(a.status) + " " + title;
}

// The path and query of an address on the site's origin.
std::string on_site(const std::string& url) {
  EXPECT_TRUE(url.starts_with(std::string(kOrigin) + "/")) << url;
  return url.substr(std::string_view(kOrigin).size());
}

std::vector<std::string> menu_targets() {
  std::vector<std::string> targets;
  // Steps through the enum by integer from NewTask up to but not including Page, so it relies on
  // the destination kinds being contiguous and coming before Page.
  for (auto kind = site_host::SiteDestinationKind::NewTask;
       kind != site_host::SiteDestinationKind::Page;
       kind = site_host::SiteDestinationKind(int(kind) + 1)) {
    auto path = site_host::destination_path(kind);
    EXPECT_TRUE(path);
    if (path) targets.emplace_back(*path);
  }
  targets.emplace_back(site_host::kNewWindowPath);
  targets.emplace_back(site_host::kHelpPath);
  for (const auto& group : shell::PAGE_GROUPS)
    for (const auto& link : group) targets.emplace_back(link.path);
  return targets;
}

std::vector<std::string> sign_in_targets() {
  std::vector<std::string> targets;
  // Steps from SignIn through Apple inclusive; each kind is tried without a route and with
  // "/tasks", giving two targets per kind.
  for (auto kind = site_host::EntryKind::SignIn;; kind = site_host::EntryKind(int(kind) + 1)) {
    for (std::optional<std::string_view> route : {std::optional<std::string_view>(), {"/tasks"}}) {
      auto url = site_host::site_entry_url(kOrigin, kind, route);
      EXPECT_TRUE(url);
      if (url) targets.push_back(on_site(url->href()));
    }
    if (kind == site_host::EntryKind::Apple) break;
  }
  for (std::string_view word : site_api::account_link_words()) {
    auto url = site_api::account_link_url(kOrigin, word);
    EXPECT_TRUE(url) << word;
    if (url) targets.push_back(on_site(*url));
  }
  // Two fixed email links, one for each link shape, are mapped to their pages on the site.
  for (const char* link : {"https://localhost/verify/abcdefghijklmnopqrstuvwxyz0123",
                           "https://localhost/api/auth/verify?token=abcdefghijklmnopqrstuvwxyz"}) {
    auto url = site_host::email_link_site_path(kOrigin, link);
    EXPECT_TRUE(url) << link;
    if (url) targets.push_back(on_site(url->href()));
  }
  // The browser sign-in's approval page and its provider starts.
  for (std::optional<std::string> provider :
       {std::optional<std::string>(), std::optional<std::string>("passkey"),
        std::optional<std::string>("google"), std::optional<std::string>("linkedin"),
        std::optional<std::string>("microsoft")}) {
    // No provider plus four named ones gives five approval-page targets.
    auto url = browser_signin::pairing_browser_url(kOrigin, provider);
    EXPECT_TRUE(url) << provider.value_or("none");
    if (url) targets.push_back(on_site(*url));
  }
  return targets;
}

TEST(DevSitePages, EveryMenuDestinationIsAWorkspacePageBehindTheSession) {
  Site s;
  const std::string session = s.site.issue_session(s.site.now_ms());
  const auto targets = menu_targets();
  ASSERT_FALSE(targets.empty());
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string in = seen(s, target, session);
    EXPECT_TRUE(in.starts_with("200 ")) << in;
    EXPECT_EQ(in.find("Page not found"), std::string::npos) << in;
    // Without the session the visitor is sent to the sign-in page, with the way back.
    std::vector<std::string> hops;
    const std::string out = seen(s, target, std::nullopt, &hops);
    // Every menu address, visited signed out, ends on the sign-in page after exactly one redirect
    // that carries an encoded path back.
    EXPECT_EQ(out, "200 Sign in - LanternHook");
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_TRUE(hops[0].starts_with("/login?next=%2F")) << hops[0];
  }
}

TEST(DevSitePages, EverySignInLinkIsAPageSignedInAndOut) {
  Site s;
  const std::string session = s.site.issue_session(s.site.now_ms());
  const auto targets = sign_in_targets();
  ASSERT_FALSE(targets.empty());
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Each target is visited twice: signed out, then with the session.
    for (const auto& who : {std::optional<std::string>(), std::optional<std::string>(session)}) {
      const std::string page = seen(s, target, who);
      EXPECT_TRUE(page.starts_with("200 ")) << page;
      EXPECT_EQ(page.find("Page not found"), std::string::npos) << page;
    }
  }
  // The sign-in entries each have a page of their own, not one page for all.
  EXPECT_EQ(seen(s, "/forgot-password", std::nullopt), "200 Reset your password - LanternHook");
  // The query decides the page here: intent=create turns the sign-in address into the account
  // creation page.
  EXPECT_EQ(seen(s, "/signin?intent=create&redirectTo=%2Fsettings%2Fapps", std::nullopt),
            "200 Create your account - LanternHook");
  EXPECT_EQ(seen(s, "/api/auth/social/microsoft/start?returnTo=%2Foverview", std::nullopt),
            "200 Sign in with Microsoft - LanternHook");
}

TEST(DevSitePages, UnknownPagesAreAPageAndUnknownApiPathsStayJson) {
  Site s;
  // Unknown page paths get the HTML 404 page, while unknown /api/ paths, including an unknown
  // provider's start, stay JSON and are reported with the "JSON " prefix.
  EXPECT_EQ(seen(s, "/no/such/page", std::nullopt), "404 Page not found - LanternHook");
  EXPECT_EQ(seen(s, "/api/auth/social/nobody/start", std::nullopt),
            R"(JSON {"ok":false,"error":{"code":"not_found","message":"Not found."}})");
  EXPECT_EQ(seen(s, "/api/no/such/thing", std::nullopt),
            R"(JSON {"ok":false,"error":{"code":"not_found","message":"Not found."}})");
}

}  // namespace
}  // namespace lh::devsite
