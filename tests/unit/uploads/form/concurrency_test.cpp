// Uploads running side by side: one upload id is spent once however many calls race for it, and
// uploads with their own ids all go through. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/clock.h"
#include "platform/credential_store.h"
#include "site_api/session.h"
#include "uploads/chat/upload_chat_attachment.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace lh::chat_upload {
namespace {

// Builds n bytes where byte i is i*31+seed, wrapping at 256, so a different seed gives different
// contents and so a different checksum; with seed 1, byte 0 is 1 and byte 1 is 32.
std::vector<std::uint8_t> file_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(i * 31 + seed);
  return out;
}

// Returns the SHA-256 of the bytes as hex text, the form the upload's checksum field is given in.
std::string sha_hex(const std::vector<std::uint8_t>& bytes) {
  return util::to_hex(util::sha256({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

// Eight calls race for one id, and the spent-id record lets exactly one of them through; every
// other call must fail with kChatUploadResent.
TEST(ChatUploadConcurrency, CallsRacingForOneIdSpendItOnce) {
  Uploads uploads;
  constexpr int kThreads = 8;
  std::atomic<int> spent{0};
  std::atomic<int> resent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = spend_chat_original(uploads, "same-id");
      // A failure with any other error adds to neither counter, so the two counts then fall short
      // of eight and the expectations below catch it.
      if (r)
        ++spent;
      else if (r.error() == kChatUploadResent)
        ++resent;
    });
  }
  // All threads are joined before the counters are read, so the loads see every increment.
  for (auto& t : threads) t.join();
  EXPECT_EQ(spent.load(), 1);
  EXPECT_EQ(resent.load(), kThreads - 1);
}

// The site as canned answers in this process: the identity, the conversation list and the upload
// (TLS stays out of it, so only this program's own threads are under watch).
class CannedSite final : public net::Transport {
 public:
  // Called from several upload threads at once; it answers by URL suffix, and anything that is not
  // the identity or conversation-list request counts as the upload itself.
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    if (r.url.ends_with("/api/auth/me"))
      return answer(200, R"({"ok":true,"data":{"user":{"id":"user_demo"},)"
                         R"("currentTenantId":"tenant_demo","memberships":[{"tenantId":)"
                         R"("tenant_demo","active":true,"role":"owner"}],"supportSession":null}})");
    if (r.url.ends_with("/api/chat/conversations"))
      return answer(200, R"({"ok":true,"data":{"currentUserId":"user_demo","tenantId":)"
                         R"("tenant_demo","conversations":[{"id":"conv_demo","members":[)"
                         R"({"userId":"user_demo"}]}]}})");
    // Atomic because concurrent sends each increment it; the second test reads it to count files
    // that actually reached the site.
    ++posts;
    return answer(201, R"({"ok":true,"data":{}})");
  }
  std::atomic<int> posts{0};

 private:
  // A response whose body comes out whole on the first next_chunk, after which the reset optional
  // reports the end of the stream.
  struct Canned final : net::Response {
    int code;
    net::Headers head{{"Content-Type", "application/json"}};
    std::optional<std::string> body;
    int status() const override { return code; }
    const net::Headers& headers() const override { return head; }
    std::expected<std::optional<std::string>, net::TransportError> next_chunk() override {
      return std::exchange(body, std::nullopt);
    }
  };
  // Packs a status and body into a Canned response for send to return.
  static std::unique_ptr<net::Response> answer(int status, std::string body) {
    auto r = std::make_unique<Canned>();
    r->code = status;
    r->body = std::move(body);
    return r;
  }
};

// Four uploads share one id and four carry fresh ids, so the shared one goes through once and each
// fresh one goes through too: 1 + 4 = 5 accepted, 3 refused as resent.
TEST(ChatUploadConcurrency, UploadsRacingForOneIdSendOneFileAndUploadsWithTheirOwnIdsAllGo) {
  platform::MemoryCredentialStore store;
  site_api::SessionLocks locks;
  framework::FakeClock clock;
  site_api::Services services{.store = store, .locks = locks, .clock = clock};
  auto site = std::make_shared<CannedSite>();
  services.transport = site;
  // The session credential is written before any thread starts, so every upload finds it.
  ASSERT_TRUE(store.write(site_api::credential_service_name(services.origin), "em_session",
                          "demo.session"));
  Uploads uploads;
  const std::string shared_id = util::uuid_v4().value();
  constexpr int kSame = 4;
  constexpr int kOwn = 4;
  std::atomic<int> accepted{0};
  std::atomic<int> resent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSame + kOwn; ++i) {
    // The index is captured by value so each thread keeps its own i for its seed, id choice and
    // file name.
    threads.emplace_back([&, i] {
      auto bytes = file_of(20000, std::uint8_t(i + 1));
      ChatAttachmentUpload a;
      a.api_origin = "https://localhost";
      a.conversation_id = "conv_demo";
      a.upload_id = i < kSame ? shared_id : util::uuid_v4().value();
      a.user_id = "user_demo";
      a.tenant_id = "tenant_demo";
      a.file_name = "part " + std::to_string(i) + ".csv";
      a.mime_type = "text/csv";
      // The checksum is taken before the bytes are moved into the request; after the move the
      // local vector can no longer be hashed.
      a.checksum_sha256 = sha_hex(bytes);
      a.bytes = std::move(bytes);
      auto r = api_upload_chat_attachment(services, uploads, std::move(a));
      if (r && r->status == 201) {
        ++accepted;
      } else if (!r && r.error() == kChatUploadResent) {
        ++resent;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1 + kOwn);
  EXPECT_EQ(resent.load(), kSame - 1);
  // Five posts show the refused calls never reached the site, not merely that they reported
  // failure.
  EXPECT_EQ(site->posts.load(), 1 + kOwn);
  // Five spent ids: the shared one once, plus the four fresh ones.
  EXPECT_EQ((*uploads.spent.lock()).size(), std::size_t(1 + kOwn));
}

}  // namespace
}  // namespace lh::chat_upload
