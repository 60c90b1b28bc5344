// The four upload commands as the page calls them: the program started by its own run(), the call
// read by the dispatcher's argument readers (bytes streamed from the JSON payload), the bodies and
// the program's site-API services, devsite at the other end reading the forms back.
#include <gtest/gtest.h>

#include "form_env.h"
#include "shell_fixture.h"
#include "site_api/services.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh::form_upload::testing {
namespace {

// Renders bytes as a JSON array of decimal numbers, the form the page sends them in: {7, 255}
// gives "[7,255]", and no bytes give "[]".
std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Quotes text as a JSON string literal, for the ids and checksums put into payloads and for the
// refusal text the page receives.
std::string q(const std::string& text) {
  return util::json_string(text);
}

struct Program {
  devsite::DemoSite site{devsite::DemoAccount{.password = "correct horse"}};
  devsite::Server server;
  std::shared_ptr<devsite::FormUploads> uploads;
  std::unique_ptr<shell::testing::Started> started;

  Program() {
    devsite::install_site_routes(server, site);
    uploads = devsite::install_form_upload_routes(server, site);
    auto ok = server.start();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    started = shell::testing::start();
    // The program's own services, pointed at this devsite (the origin stays https://localhost).
    auto services = started->app().service<site_api::Services>();
    services->transport_settings.connect_to = {server.connect_to()};
    std::string token = site.issue_session(site.now_ms());
    EXPECT_TRUE(started->store->write(site_api::credential_service_name("https://localhost"),
                                      "em_session", token));
  }
  // The program's runtime is shut down before the devsite it talks to is stopped.
  ~Program() {
    started->app().runtime().shutdown();
    server.stop();
  }
  // Sends `payload` to `command` as the "main" window would and waits for the answer. A refused
  // call is reported but still parsed. Parsing does not throw, so a body that is not JSON gives a
  // discarded value.
  util::Json call(const std::string& command, const std::string& payload) {
    auto answer = started->await(started->backend->invoke("main", command, payload));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return util::Json::parse(answer.json, nullptr, false);
  }
};

// Each upload gets its own size and seed, so every checksum differs. devsite records uploads in
// the order it receives them, so indices 0 to 3 follow the four calls below. The intent the
// knowledge upload names is issued by devsite before that call.
TEST(FormUploadWiring, EachCommandReachesTheSiteFromThePagesCall) {
  Program p;
  const std::string origin = R"("apiOrigin":"https://localhost")";
  auto chat = pattern_bytes(300000, 3);
  auto logo = pattern_bytes(40000, 4);
  auto brand = pattern_bytes(70000, 5);
  auto knowledge = pattern_bytes(90000, 6);
  const std::string intent = p.uploads->issue_intent();

  auto a = p.call("api_upload_chat_attachment",
                  "{" + origin + R"(,"conversationId":"conv_demo","uploadId":)" +
                      q(util::uuid_v4().value()) +
                      R"(,"userId":"user_demo","tenantId":"tenant_demo","fileName":"Notes 1.txt",)"
                      R"("mimeType":"text/plain","bytes":)" +
                      byte_array(chat) + R"(,"checksumSha256":)" + q(sha_hex(chat)) + "}");
  EXPECT_EQ(a["status"], 201) << a.dump();
  // The answer carries a retryAfter key even when there is nothing to wait for; its value is then
  // null.
  EXPECT_TRUE(a.contains("retryAfter") && a["retryAfter"].is_null());

  auto b = p.call("api_upload_page_asset", "{" + origin +
                                               R"(,"pageId":"home","fileName":"logo.webp",)"
                                               R"("mimeType":"image/webp","bytes":)" +
                                               byte_array(logo) + "}");
  EXPECT_EQ(b["status"], 201) << b.dump();

  auto c = p.call("api_upload_brand_asset",
                  "{" + origin + R"(,"fileName":"mark.png","mimeType":"image/png","bytes":)" +
                      byte_array(brand) +
                      R"(,"name":"Mark","altText":"","isDecorative":true,"idempotencyKey":"k-1"})");
  EXPECT_EQ(c["status"], 201) << c.dump();

  auto d = p.call("api_upload_attachment", "{" + origin + R"(,"intentId":)" + q(intent) +
                                               R"(,"mimeType":"application/pdf","bytes":)" +
                                               byte_array(knowledge) + R"(,"checksumSha256":)" +
                                               q(sha_hex(knowledge)) + "}");
  // Unlike the other three uploads, the knowledge attachment answers 200.
  EXPECT_EQ(d["status"], 200) << d.dump();

  auto received = p.uploads->received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].kind, "chat");
  EXPECT_EQ(received[0].sha256, sha_hex(chat));
  EXPECT_EQ(received[0].file_name, "Notes 1.txt");
  EXPECT_EQ(received[1].kind, "page");
  EXPECT_EQ(received[1].sha256, sha_hex(logo));
  EXPECT_EQ(received[2].kind, "brand");
  EXPECT_EQ(received[2].sha256, sha_hex(brand));
  EXPECT_EQ(received[2].idempotency_key, "k-1");
  EXPECT_EQ(received[3].kind, "knowledge");
  EXPECT_EQ(received[3].sha256, sha_hex(knowledge));
  EXPECT_EQ(received[3].file_type, "application/pdf");
}

TEST(FormUploadWiring, TheProgramsSpentIdsOutliveACallAndRefusalsReachThePage) {
  Program p;
  const std::string origin = R"("apiOrigin":"https://localhost")";
  auto bytes = pattern_bytes(10);
  const std::string payload =
      "{" + origin + R"(,"conversationId":"conv_demo","uploadId":)" + q(util::uuid_v4().value()) +
      R"(,"userId":"user_demo","tenantId":"tenant_demo","fileName":"a.txt",)"
      R"("mimeType":"text/plain","bytes":)" +
      byte_array(bytes) + R"(,"checksumSha256":)" + q(sha_hex(bytes)) + "}";
  EXPECT_EQ(p.call("api_upload_chat_attachment", payload)["status"], 201);
  auto again =
      p.started->await(p.started->backend->invoke("main", "api_upload_chat_attachment", payload));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, q("The original Chat upload cannot be resent. Review its current source"));

  // From here on, devsite treats the demo user as not a member of the conversation.
  p.uploads->conversations = devsite::ConversationList::NotMember;
  auto other = payload;
  // This swaps in a fresh uploadId, so the next refusal comes from the site and not from the spent
  // id. The offset 11 is the 8 characters of uploadId plus the 3 characters of "\":\"", which
  // reaches the first character of the old UUID. That UUID is 36 characters long.
  other.replace(other.find("uploadId") + 11, 36, util::uuid_v4().value());
  // A refusal by the site is still an ok call: the page receives the status, the error body and a
  // null retryAfter.
  EXPECT_EQ(p.call("api_upload_chat_attachment", other).dump(),
            R"({"body":{"error":{"code":"chat_upload_unavailable","message":"The original Chat )"
            R"(upload could not be authorized or completed"},"ok":false},"retryAfter":null,)"
            R"("status":403})");
}

}  // namespace
}  // namespace lh::form_upload::testing
