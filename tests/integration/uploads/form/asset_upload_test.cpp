// Page logos, brand assets and knowledge files against devsite: what arrives, read back by
// cpp-httplib's parser for the forms; the site's answers of every status reach the page; local
// refusals send nothing.
#include <gtest/gtest.h>

#include "form_env.h"
#include "site_api/answer.h"
#include "uploads/brand/upload_brand_asset.h"
#include "uploads/knowledge/upload_knowledge_file.h"
#include "uploads/page/upload_page_asset.h"

namespace lh::form_upload::testing {
namespace asset_upload_test {

// Reduces an upload result to one comparable line: "error: <message>" for a local or transport
// failure, otherwise "status <n>", then the site's error code ("?" when the error object has no
// code), then " retry <value>" when the answer carried a retry delay. For example, a 429 with code
// upload_refused and a 30 second delay gives "status 429 upload_refused retry 30".
std::string outcome(const std::expected<site_api::ApiResult, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = "status " + std::to_string(r->status);
  if (r->body.contains("error")) out += " " + r->body["error"].value("code", std::string("?"));
  if (r->retry_after) out += " retry " + *r->retry_after;
  return out;
}

// Fields by position: origin, page id, a browser-style fakepath file name with a space and
// non-ASCII characters, MIME type, bytes. The tests expect the directory part dropped and those
// characters replaced before the name reaches the site.
page_upload::PageAssetUpload page_args(std::vector<std::uint8_t> bytes) {
  return {"https://localhost", "landing-page_1", "C:\\fakepath\\Logo \xc3\xa9t\xc3\xa9.png",
          "image/png", std::move(bytes)};
}

// Name, alt text and retry key are padded with whitespace so the tests can tell which fields are
// trimmed before sending (name and alt text) and which go as passed (the retry key).
brand_upload::BrandAssetUpload brand_args(std::vector<std::uint8_t> bytes) {
  brand_upload::BrandAssetUpload a;
  a.api_origin = "https://localhost";
  a.file_name = "brand/mark.svg";
  a.mime_type = "image/svg+xml";
  a.bytes = std::move(bytes);
  a.name = "  Spring mark ";
  a.alt_text = "\tA green leaf\r\n";
  a.is_decorative = false;
  a.idempotency_key = "  retry 7  ";
  return a;
}

TEST(PageAssetUpload, ArrivesAsTheFormTheSiteReadsBack) {
  FormEnv env;
  env.sign_in();
  // 524288 bytes is 512 KiB.
  auto bytes = pattern_bytes(524288, 7);
  auto r = page_upload::api_upload_page_asset(env.services, page_args(bytes));
  ASSERT_EQ(outcome(r), "status 201");
  // The stored asset URL carries the same cleaned file name the site received.
  EXPECT_EQ(r->body["data"]["asset"]["url"], "/assets/pages/landing-page_1/Logo--t-.png");
  auto received = env.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  const auto& u = received[0];
  EXPECT_TRUE(u.boundary.starts_with("lanternhook-page-"));
  // Page uploads send exactly one form field besides the file.
  EXPECT_EQ(u.fields,
            (std::vector<std::pair<std::string, std::string>>{{"pageId", "landing-page_1"}}));
  EXPECT_EQ(u.file_name, "Logo--t-.png");
  EXPECT_EQ(u.file_type, "image/png");
  EXPECT_EQ(u.size, bytes.size());
  // The hash is taken of the file as cpp-httplib's parser read it back, so it covers any
  // corruption from framing.
  EXPECT_EQ(u.sha256, sha_hex(bytes));
  ASSERT_EQ(env.sent(), std::vector<std::string>{"POST /api/pages/assets"});
  const auto q = env.server.requests()[0];
  EXPECT_EQ(*q.header("cookie"), "em_session=" + env.session);
  EXPECT_EQ(*q.header("accept"), "application/json");
  // Page uploads send no idempotency-key header; brand uploads send theirs as passed.
  EXPECT_EQ(q.header("idempotency-key"), nullptr);
}

TEST(BrandAssetUpload, ArrivesWithTrimmedFieldsAndTheRetryKeyAsPassed) {
  FormEnv env;
  env.sign_in();
  // 2 << 20 is 2 MiB.
  auto bytes = pattern_bytes(2 << 20, 9);
  auto r = brand_upload::api_upload_brand_asset(env.services, brand_args(bytes));
  ASSERT_EQ(outcome(r), "status 201");
  // A second upload on the same env: decorative, with a file name that is only a separator, so
  // nothing is left after the directory part is dropped.
  auto decorative = brand_args({'G', 'I', 'F'});
  decorative.is_decorative = true;
  decorative.file_name = "\\";
  decorative.mime_type = "image/gif";
  ASSERT_EQ(outcome(brand_upload::api_upload_brand_asset(env.services, std::move(decorative))),
            "status 201");

  auto received = env.uploads->received();
  ASSERT_EQ(received.size(), 2u);
  const auto& u = received[0];
  EXPECT_TRUE(u.boundary.starts_with("lanternhook-"));
  // "lanternhook-" is 12 characters, so 32 characters follow it.
  EXPECT_EQ(u.boundary.size(), 12u + 32u);
  EXPECT_EQ(u.fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"name", "Spring mark"}, {"altText", "A green leaf"}, {"isDecorative", "false"}}));
  EXPECT_EQ(u.file_name, "mark.svg");
  EXPECT_EQ(u.size, bytes.size());
  EXPECT_EQ(u.sha256, sha_hex(bytes));
  // Unlike name and alt text, the retry key keeps its surrounding spaces.
  EXPECT_EQ(u.idempotency_key, "  retry 7  ");
  const auto& d = received[1];
  // Alt text is sent empty for a decorative image even though the args still hold the padded alt
  // text.
  EXPECT_EQ(d.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"name", "Spring mark"}, {"altText", ""}, {"isDecorative", "true"}}));
  // An empty file name after cleaning falls back to "asset".
  EXPECT_EQ(d.file_name, "asset");
  EXPECT_EQ(d.file_type, "image/gif");
}

TEST(KnowledgeUpload, SendsTheBytesAsTheyAreForTheIntent) {
  FormEnv env;
  env.sign_in();
  // The intent must be issued by the site before an upload can target it; its id goes into the
  // request path.
  const std::string intent = env.uploads->issue_intent();
  // 3 << 20 is 3 MiB.
  auto bytes = pattern_bytes(3 << 20, 11);
  auto r = knowledge_upload::api_upload_attachment(
      env.services, {"https://localhost", intent, "text/markdown", bytes, sha_hex(bytes)});
  ASSERT_EQ(outcome(r), "status 200");
  EXPECT_EQ(r->body["data"]["intentId"], intent);
  ASSERT_EQ(env.sent(), std::vector<std::string>{"PUT /api/attachments/upload/" + intent});
  const auto q = env.server.requests()[0];
  EXPECT_EQ(*q.header("content-type"), "text/markdown");
  EXPECT_EQ(*q.header("accept"), "application/json");
  EXPECT_EQ(*q.header("cookie"), "em_session=" + env.session);
  // Knowledge files go as the raw body with their own content type, not as a multipart form.
  EXPECT_EQ(q.body, std::string(bytes.begin(), bytes.end()));
  auto received = env.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].sha256, sha_hex(bytes));

  // The intent took its file: the site's refusal reaches the page as an answer.
  auto again = knowledge_upload::api_upload_attachment(
      env.services, {"https://localhost", intent, "text/markdown", bytes, sha_hex(bytes)});
  // The second PUT reaches the site and comes back as a 409 answer, not as a local error.
  EXPECT_EQ(outcome(again), "status 409 intent_used");
}

// One row per site condition: the setup run on a fresh env, the expected outcome line of each of
// the three upload kinds, and how many requests each kind sends (0 or 1).
struct SiteCase {
  const char* label;
  std::function<void(FormEnv&, const std::string& intent)> setup;
  std::string page;
  std::string brand;
  std::string knowledge;
  std::size_t sent;
};

TEST(FormUploads, SiteAnswersOfEveryStatusReachThePageAndOnlyTransportFailuresAreErrors) {
  // Transport failures of every kind end in this message.
  const std::string unavailable = "error: CRM service is unavailable";
  const std::vector<SiteCase> cases = {
      {"signed in", [](FormEnv& env, const std::string&) { env.sign_in(); }, "status 201",
       "status 201", "status 200", 1},
      {"no stored session: sent without one", [](FormEnv&, const std::string&) {},
       "status 401 unauthenticated", "status 401 unauthenticated", "status 401 unauthenticated", 1},
      {"site busy",
       [](FormEnv& env, const std::string&) {
         // A 429 refusal is expected to carry a 30 second retry delay, which outcome appends.
         env.sign_in();
         env.uploads->refuse_uploads = 429;
       },
       "status 429 upload_refused retry 30", "status 429 upload_refused retry 30",
       "status 429 upload_refused retry 30", 1},
      {"site refuses",
       [](FormEnv& env, const std::string&) {
         env.sign_in();
         env.uploads->refuse_uploads = 422;
       },
       "status 422 upload_refused", "status 422 upload_refused", "status 422 upload_refused", 1},
      {"store unreadable",
       [](FormEnv& env, const std::string&) {
         env.sign_in();
         // Failing the store's reads makes every upload stop before anything is sent, hence a sent
         // count of 0.
         env.store.inner.fail(platform::MemoryCredentialStore::Op::Read,
                              platform::StoreError::Unavailable);
       },
       "error: OS credential storage is unavailable", "error: OS credential storage is unavailable",
       "error: OS credential storage is unavailable", 0},
      {"connection reset",
       [](FormEnv& env, const std::string& intent) {
         env.sign_in();
         // Each route resets the connection, so a request reaches the server but no answer comes
         // back.
         auto reset = [](devsite::Exchange& ex) { ex.reset(); };
         env.server.route("POST", "/api/pages/assets", reset);
         env.server.route("POST", "/api/settings/brand/assets/upload", reset);
         env.server.route("PUT", "/api/attachments/upload/" + intent, reset);
       },
       unavailable, unavailable, unavailable, 1},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.label);
    FormEnv env;
    // The intent is issued before setup because the connection-reset case needs its id to route
    // the PUT.
    const std::string intent = env.uploads->issue_intent();
    c.setup(env, intent);
    auto bytes = pattern_bytes(1000);
    EXPECT_EQ(outcome(page_upload::api_upload_page_asset(env.services, page_args(bytes))), c.page);
    EXPECT_EQ(outcome(brand_upload::api_upload_brand_asset(env.services, brand_args(bytes))),
              c.brand);
    EXPECT_EQ(outcome(knowledge_upload::api_upload_attachment(
                  env.services, {"https://localhost", intent, "image/png", bytes, sha_hex(bytes)})),
              c.knowledge);
    // Three uploads per case, each sending c.sent requests.
    EXPECT_EQ(env.server.requests().size(), 3 * c.sent);
    for (const auto& q : env.server.requests()) {
      // Without a stored session, requests still go out but must carry no cookie at all.
      if (env.session.empty()) {
        EXPECT_EQ(q.header("cookie"), nullptr);
      } else {
        EXPECT_EQ(*q.header("cookie"), "em_session=" + env.session);
      }
    }
  }
}

TEST(FormUploads, LocalRefusalsSendNothing) {
  FormEnv env;
  env.sign_in();
  auto bytes = pattern_bytes(100);
  auto page = page_args(bytes);
  // A page id starting with an underscore is refused before any request.
  page.page_id = "_hidden";
  EXPECT_EQ(outcome(page_upload::api_upload_page_asset(env.services, page)),
            "error: Choose a valid page before uploading its logo");
  page = page_args(bytes);
  // The origin must match exactly; a trailing slash alone is refused.
  page.api_origin = "https://localhost/";
  EXPECT_EQ(outcome(page_upload::api_upload_page_asset(env.services, page)),
            "error: This app can connect only to its configured LanternHook website");
  auto brand = brand_args(bytes);
  // A retry key of only whitespace is refused, though a padded non-blank key is sent as passed.
  brand.idempotency_key = "   ";
  EXPECT_EQ(outcome(brand_upload::api_upload_brand_asset(env.services, brand)),
            "error: Invalid upload retry key");
  brand = brand_args(bytes);
  // With is_decorative false, blank alt text is refused locally.
  brand.alt_text = " ";
  EXPECT_EQ(outcome(brand_upload::api_upload_brand_asset(env.services, brand)),
            "error: Enter an asset name and alt text, or mark the image decorative");
  auto changed = bytes;
  // Flipping one bit makes the bytes disagree with the checksum of the original bytes.
  changed[5] ^= 1;
  EXPECT_EQ(outcome(knowledge_upload::api_upload_attachment(
                env.services, {"https://localhost", env.uploads->issue_intent(), "text/plain",
                               changed, sha_hex(bytes)})),
            "error: The selected file changed after its upload was reserved");
  EXPECT_EQ(
      outcome(knowledge_upload::api_upload_attachment(
          env.services, {"https://localhost", "kui_0123", "text/plain", bytes, sha_hex(bytes)})),
      "error: The upload reservation is invalid");
  // None of the refusals above reached the server.
  EXPECT_TRUE(env.server.requests().empty());
}

TEST(FormUploads, AnUnreachableSiteIsUnavailable) {
  FormEnv env;
  env.sign_in();
  // With the server stopped, the connection itself fails, which reads the same as a reset.
  env.server.stop();
  auto bytes = pattern_bytes(100);
  EXPECT_EQ(outcome(page_upload::api_upload_page_asset(env.services, page_args(bytes))),
            "error: CRM service is unavailable");
  EXPECT_EQ(outcome(knowledge_upload::api_upload_attachment(
                env.services, {"https://localhost", "kui_0123456789abcdef0123456789abcdef",
                               "text/plain", bytes, sha_hex(bytes)})),
            "error: CRM service is unavailable");
}

}  // namespace asset_upload_test
}  // namespace lh::form_upload::testing
