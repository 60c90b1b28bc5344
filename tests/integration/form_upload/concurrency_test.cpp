// Uploads running side by side: one upload id is spent once however many calls race for it, and
// uploads with their own ids all go through. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat_upload/upload_chat_attachment.h"
#include "form_env.h"
#include "util/uuid.h"

namespace lh::form_upload::testing {
namespace {

// Eight threads race spend_chat_original for one literal id on one shared Uploads; exactly one
// call may succeed and the other seven must fail with kChatUploadResent, so spent + resent must
// reach kThreads with no other error.
TEST(ChatUploadConcurrency, ACallsRaceForOneIdSpendItOnce) {
  chat_upload::Uploads uploads;
  constexpr int kThreads = 8;
  // Atomic because every thread increments them; plain ints would be a data race under
  // ThreadSanitizer.
  std::atomic<int> spent{0};
  std::atomic<int> resent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = chat_upload::spend_chat_original(uploads, "same-id");
      if (r)
        ++spent;
      else if (r.error() == chat_upload::kChatUploadResent)
        ++resent;
    });
  }
  // Joining before the checks makes every thread's increment visible to the loads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(spent.load(), 1);
  EXPECT_EQ(resent.load(), kThreads - 1);
}

// Six threads upload: i = 0..2 share one id and i = 3..5 draw their own, so 1 + 3 = 4 get status
// 201, 2 are refused as resends, and four files arrive.
TEST(ChatUploadConcurrency, UploadsWithTheSameIdSendOneFileAndOthersAllArrive) {
  FormEnv env;
  env.sign_in();
  chat_upload::Uploads uploads;
  const std::string shared_id = util::uuid_v4().value();
  constexpr int kSame = 3;
  constexpr int kOwn = 3;
  std::atomic<int> accepted{0};
  std::atomic<int> resent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSame + kOwn; ++i) {
    threads.emplace_back([&, i] {
      // Seed i + 1 gives each thread different bytes and so a different checksum.
      auto bytes = pattern_bytes(50000, std::uint32_t(i + 1));
      chat_upload::ChatAttachmentUpload a;
      a.api_origin = "https://localhost";
      a.conversation_id = devsite::kUploadConversationId;
      a.upload_id = i < kSame ? shared_id : util::uuid_v4().value();
      a.user_id = "user_demo";
      a.tenant_id = "tenant_demo";
      a.file_name = "part " + std::to_string(i) + ".csv";
      a.mime_type = "text/csv";
      // The checksum is taken before bytes is moved into the upload.
      a.checksum_sha256 = sha_hex(bytes);
      a.bytes = std::move(bytes);
      auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(a));
      if (r && r->status == 201)
        ++accepted;
      else if (!r && r.error() == chat_upload::kChatUploadResent)
        ++resent;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1 + kOwn);
  EXPECT_EQ(resent.load(), kSame - 1);
  // Counting files at the receiving side shows that the refused resends sent nothing.
  EXPECT_EQ(env.uploads->received_count(), std::size_t(1 + kOwn));
}

}  // namespace
}  // namespace lh::form_upload::testing
