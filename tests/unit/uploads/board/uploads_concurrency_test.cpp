// The board Uploads from several threads at once: racing claims, registrations and forgetting.
// Built for ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "uploads/board/uploads.h"
#include "util/crypto.h"

namespace lh::board_upload {
namespace {

// Every thread claims with this one identity, so the threads compete for the same record instead
// of each matching its own.
const UploadIdentity kIdentity{"https://localhost", "cookie-1", "scope"};

std::string nth_id(std::size_t n) {
  char buf[40];
  // The id is shaped like a lowercase UUID, with n in hex in the first and last groups, so
  // distinct n give distinct ids. For n = 26 it is "0000001a-0000-4000-8000-00000000001a", 36
  // characters plus the terminator, which fits the 40-byte buffer.
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", n, n);
  return buf;
}

TEST(BoardUploadsConcurrency, OneOfManyRacingClaimsWins) {
  framework::FakeClock clock;
  Uploads uploads;
  std::vector<std::uint8_t> bytes(256 * 1024, 0x5a);
  Metadata m = testing::valid_metadata();
  // The size and checksum describe exactly these bytes, so a claim can only be refused because
  // another thread won the race.
  m.size = bytes.size();
  m.checksum_sha256 = util::to_hex(
      util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // The expiry is one minute after the fake clock's time. The clock never advances here, so no
  // claim fails for lateness.
  const std::int64_t expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count() +
      60'000;
  for (int round = 0; round < 20; ++round) {
    // Each round needs a fresh id because a used id stays used even after its origin is forgotten.
    m.upload_id = nth_id(std::size_t(round));
    ASSERT_TRUE(register_board_upload(uploads, m, kIdentity));
    ASSERT_TRUE(store_board_reservation(
        uploads, m, kIdentity, UploadTarget{VercelBlobTarget{"t", "s"}}, "att/p", expires));
    // Wins and refusals are counted separately. Any other error lowers their sum below four and
    // fails the round.
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto c = claim_board_upload_for_transfer(uploads, clock, m.upload_id, kIdentity, bytes,
                                                 m.checksum_sha256);
        if (c)
          ++wins;
        else if (c.error() == kBoardUploadMessage)
          ++refusals;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << round;
    EXPECT_EQ(refusals.load(), 3) << round;
    // Clearing the records keeps the store under its record cap. Without this, with 16 records,
    // the seventeenth round's registration would be refused.
    forget_origin_board_uploads(uploads, kIdentity.origin);
  }
}

TEST(BoardUploadsConcurrency, RegistrationsStayWithinTheCapsWhileOthersForget) {
  Uploads uploads;
  std::atomic<bool> stop{false};
  // This thread forgets the origin in a loop, racing every registration until the registrars
  // finish.
  std::thread forgetter([&] {
    while (!stop) forget_origin_board_uploads(uploads, kIdentity.origin);
  });
  std::vector<std::thread> registrars;
  std::atomic<int> registered{0};
  for (int t = 0; t < 3; ++t) {
    registrars.emplace_back([&, t] {
      Metadata m = testing::valid_metadata();
      for (int i = 0; i < 500; ++i) {
        // The offset t * 1000 keeps the threads' ids apart: thread 2 uses 2000 to 2499, so no two
        // threads share an id.
        m.upload_id = nth_id(std::size_t(t * 1000 + i));
        const bool first = register_board_upload(uploads, m, kIdentity).has_value();
        // The second attempt with the same id must never succeed if the first did.
        const bool second = register_board_upload(uploads, m, kIdentity).has_value();
        // An id registers at most once (a refusal for a full store leaves it unused).
        EXPECT_FALSE(first && second);
        // Each success is counted, so the total can be compared with the used-id set at the end.
        registered += int(first) + int(second);
        // The record cap is checked under the state lock while forgetting and registering run in
        // other threads.
        EXPECT_LE(uploads.state.lock()->records.size(), kMaxRecords);
      }
    });
  }
  for (auto& t : registrars) t.join();
  // Stop is raised only after every registrar has joined, so forgetting overlaps the whole
  // registration phase.
  stop = true;
  forgetter.join();
  // Each successful registration adds exactly one used id, and a refusal adds none, so the two
  // counts must match.
  EXPECT_EQ(uploads.state.lock()->used_ids.size(), std::size_t(registered.load()));
}

}  // namespace
}  // namespace lh::board_upload
