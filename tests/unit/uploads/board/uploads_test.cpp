// The board upload records: registration caps, the phase machine, the claim with its checks, the
// lookups and forgetting, and the two answer shapes.
#include "uploads/board/uploads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "fixtures.h"
#include "platform/credential_store.h"
#include "site_api/session.h"
#include "util/crypto.h"

namespace lh::board_upload {
namespace {

using namespace std::chrono_literals;
using testing::valid_metadata;

// The scope is 64 'c' characters.
const UploadIdentity kIdentity{"https://localhost", "cookie-1", std::string(64, 'c')};

std::string nth_id(std::size_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", n, n);
  return buf;
}

Metadata metadata_with_id(std::string id) {
  Metadata m = valid_metadata();
  m.upload_id = std::move(id);
  return m;
}

UploadTarget blob_target() {
  return UploadTarget{VercelBlobTarget{"vercel_blob_client_s_x", "s"}};
}

// The result is in Unix milliseconds from the fake clock, the same scale as a record's
// expires_at_ms.
std::int64_t now_ms(const framework::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.system_now().time_since_epoch())
      .count();
}

// A file, its Metadata and a reserved record for it that expires 15 minutes from the clock.
struct Reserved {
  framework::FakeClock clock;
  Uploads uploads;
  std::vector<std::uint8_t> bytes;
  Metadata metadata = valid_metadata();

  // The bytes follow i * 31 + 7 modulo 256: byte 0 is 7, byte 1 is 38 and byte 9 is 30. A one-byte
  // change is therefore detectable, and the checksum is the hex SHA-256 of exactly these bytes.
  explicit Reserved(std::size_t size = 1234) : bytes(size) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 31 + 7);
    metadata.size = size;
    metadata.checksum_sha256 = util::to_hex(
        util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), size)));
    EXPECT_TRUE(register_board_upload(uploads, metadata, kIdentity));
    // The record is registered and then reserved, in that order, with an expiry of now + 900'000
    // ms, which is 15 minutes.
    EXPECT_TRUE(store_board_reservation(uploads, metadata, kIdentity, blob_target(), "att/t_1/k",
                                        now_ms(clock) + 900'000));
  }
  std::expected<TransferClaim, std::string> claim(std::span<const std::uint8_t> b,
                                                  std::string_view checksum,
                                                  const UploadIdentity& id = kIdentity) {
    return claim_board_upload_for_transfer(uploads, clock, metadata.upload_id, id, b, checksum);
  }
  // The phase is read under the state lock. at() throws if the record has been removed.
  UploadPhase phase() {
    auto guard = uploads.state.lock();
    return guard->records.at(metadata.upload_id).phase;
  }
};

TEST(BoardUploadRecords, SixteenRecordsWhateverTheirPhases) {
  Uploads uploads;
  for (std::size_t i = 0; i < kMaxRecords; ++i)
    ASSERT_TRUE(register_board_upload(uploads, metadata_with_id(nth_id(i)), kIdentity)) << i;
  // Phases do not free places.
  ASSERT_TRUE(store_board_reservation(uploads, metadata_with_id(nth_id(0)), kIdentity,
                                      blob_target(), "p", 1));
  // nth_id(16) is the seventeenth distinct id. It is refused only because all 16 places are taken,
  // even though one record has moved on to reserved.
  auto seventeenth = register_board_upload(uploads, metadata_with_id(nth_id(16)), kIdentity);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), kBoardUploadMessage);
  {
    auto guard = uploads.state.lock();
    // Removing one record frees one place. nth_id(16) can then register because its refusal left
    // it unused.
    guard->records.erase(nth_id(3));  // as the forget command does
  }
  EXPECT_TRUE(register_board_upload(uploads, metadata_with_id(nth_id(16)), kIdentity));
}

TEST(BoardUploadRecords, AnIdIsUsedOnceForTheLifeOfTheProcess) {
  Uploads uploads;
  const Metadata m = valid_metadata();
  ASSERT_TRUE(register_board_upload(uploads, m, kIdentity));
  EXPECT_FALSE(register_board_upload(uploads, m, kIdentity));
  // Forgetting empties the records but keeps the id in used_ids, so the third registration is
  // refused.
  forget_origin_board_uploads(uploads, kIdentity.origin);
  EXPECT_TRUE(uploads.state.lock()->records.empty());
  auto again = register_board_upload(uploads, m, kIdentity);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kBoardUploadMessage);
}

TEST(BoardUploadRecords, AfterSixtyFiveThousandFiveHundredThirtySixIdsNoneRegisters) {
  Uploads uploads;
  for (std::size_t i = 0; i < kMaxUsedIds; ++i) {
    ASSERT_TRUE(register_board_upload(uploads, metadata_with_id(nth_id(i)), kIdentity)) << i;
    // Forgetting after every 16th registration (i = 15, 31, ...) keeps the record cap from
    // refusing. Because 65'535 % 16 == 15, the last pass also ends with no records.
    if (i % kMaxRecords == kMaxRecords - 1) forget_origin_board_uploads(uploads, kIdentity.origin);
  }
  EXPECT_TRUE(uploads.state.lock()->records.empty());
  EXPECT_EQ(uploads.state.lock()->used_ids.size(), kMaxUsedIds);
  // The records are empty here, so this refusal comes from the used-id cap alone.
  auto next = register_board_upload(uploads, metadata_with_id(nth_id(kMaxUsedIds)), kIdentity);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), kBoardUploadMessage);
}

// Each case changes one thing after registration. Storing must then refuse with the shared message
// and never reveal which check failed.
TEST(BoardUploadRecords, StoringTheReservationNeedsTheSameRecordStillRegistered) {
  struct Case {
    const char* name;
    std::function<void(Uploads&, Metadata&, UploadIdentity&)> arrange;
  } cases[] = {
      {"no record", [](Uploads& u, Metadata&,
                       UploadIdentity&) { forget_origin_board_uploads(u, kIdentity.origin); }},
      {"other identity", [](Uploads&, Metadata&, UploadIdentity& id) { id.scope = "other"; }},
      {"other credential", [](Uploads&, Metadata&, UploadIdentity& id) { id.credential = "c2"; }},
      {"other metadata", [](Uploads&, Metadata& m, UploadIdentity&) { m.size += 1; }},
      {"already reserved",
       [](Uploads& u, Metadata& m, UploadIdentity& id) {
         // The first store moves the record to reserved, so the test's second store finds it past
         // registered.
         ASSERT_TRUE(store_board_reservation(u, m, id, blob_target(), "p", 5));
       }},
  };
  for (const auto& c : cases) {
    Uploads uploads;
    Metadata m = valid_metadata();
    UploadIdentity id = kIdentity;
    ASSERT_TRUE(register_board_upload(uploads, m, id));
    c.arrange(uploads, m, id);
    // Each iteration uses a fresh store, so the cases do not affect one another.
    auto stored = store_board_reservation(uploads, m, id, blob_target(), "att/x", 9);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error(), kBoardUploadMessage) << c.name;
  }
  Uploads uploads;
  const Metadata m = valid_metadata();
  ASSERT_TRUE(register_board_upload(uploads, m, kIdentity));
  ASSERT_TRUE(store_board_reservation(uploads, m, kIdentity, blob_target(), "att/x", 9));
  auto guard = uploads.state.lock();
  // A successful store keeps the target, the pathname and the given expiry, and sets the phase to
  // reserved.
  const UploadRecord& r = guard->records.at(m.upload_id);
  EXPECT_EQ(r.phase, UploadPhase::reserved);
  EXPECT_EQ(r.pathname, "att/x");
  EXPECT_EQ(r.expires_at_ms, 9);
  ASSERT_TRUE(r.target && r.target->is_vercel_blob());
}

TEST(BoardUploadClaim, TakesTheTargetOutOnce) {
  Reserved r;
  // The claim hands over the pathname, the metadata and the target, and moves the record to
  // transferring.
  auto claim = r.claim(r.bytes, r.metadata.checksum_sha256);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->pathname, "att/t_1/k");
  EXPECT_EQ(claim->metadata, r.metadata);
  ASSERT_TRUE(claim->target.is_vercel_blob());
  EXPECT_EQ(r.phase(), UploadPhase::transferring);
  // The target is moved out of the record, so the second claim below finds nothing to hand over
  // and is refused.
  EXPECT_FALSE(r.uploads.state.lock()->records.at(r.metadata.upload_id).target);
  auto second = r.claim(r.bytes, r.metadata.checksum_sha256);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBoardUploadMessage);
}

TEST(BoardUploadClaim, RefusalsLeaveTheRecordReserved) {
  struct Case {
    const char* name;
    std::function<std::expected<TransferClaim, std::string>(Reserved&)> claim;
    const char* error;
  } cases[] = {
      {"at exactly the expiry",
       [](Reserved& r) {
         // After 900'000 ms the time equals expires_at_ms exactly, and that already counts as
         // expired.
         r.clock.advance(900'000ms);
         return r.claim(r.bytes, r.metadata.checksum_sha256);
       },
       kBoardUploadMessage},
      {"another length",
       [](Reserved& r) {
         // The bytes are one shorter than metadata.size, so the length check refuses them before
         // any hashing.
         auto shorter = std::span(r.bytes).first(r.bytes.size() - 1);
         return r.claim(shorter, r.metadata.checksum_sha256);
       },
       kBoardUploadMessage},
      {"another checksum argument",
       [](Reserved& r) { return r.claim(r.bytes, std::string(64, 'b')); }, kBoardUploadMessage},
      {"another identity",
       [](Reserved& r) {
         UploadIdentity other = kIdentity;
         other.credential = "cookie-2";
         return r.claim(r.bytes, r.metadata.checksum_sha256, other);
       },
       kBoardUploadMessage},
      {"unknown id",
       [](Reserved& r) {
         return claim_board_upload_for_transfer(r.uploads, r.clock, nth_id(99), kIdentity, r.bytes,
                                                r.metadata.checksum_sha256);
       },
       kBoardUploadMessage},
      {"other bytes of the same length",
       [](Reserved& r) {
         // The length matches but the hash differs. This is the one case with its own error,
         // kFileChanged, rather than the shared message.
         auto other = r.bytes;
         other[0] ^= 1;
         return r.claim(other, r.metadata.checksum_sha256);
       },
       kFileChanged},
  };
  for (const auto& c : cases) {
    Reserved r;
    auto claim = c.claim(r);
    ASSERT_FALSE(claim) << c.name;
    EXPECT_EQ(claim.error(), c.error) << c.name;
    // Every refusal leaves the record reserved, so it can still be claimed.
    EXPECT_EQ(r.phase(), UploadPhase::reserved) << c.name;
  }
  // A changed file leaves the record claimable with the right bytes before the expiry.
  Reserved r;
  auto other = r.bytes;
  // Flipping the top bit of the last byte keeps the length and changes the hash.
  other.back() ^= 0x80;
  EXPECT_EQ(r.claim(other, r.metadata.checksum_sha256).error(), kFileChanged);
  // After 899'999 ms the time is 1 ms before the expiry, so the right bytes are still claimable
  // even after the earlier kFileChanged refusal.
  r.clock.advance(899'999ms);
  EXPECT_TRUE(r.claim(r.bytes, r.metadata.checksum_sha256));
}

TEST(BoardUploadClaim, AFileOfTwentyFiveMebibytes) {
  // kMaxFileBytes is 25 MiB, 26'214'400 bytes. A file of exactly that size is accepted.
  Reserved r(kMaxFileBytes);
  EXPECT_TRUE(r.claim(r.bytes, r.metadata.checksum_sha256));
}

TEST(BoardUploadRecords, FindChecksIdsAndOwner) {
  Uploads uploads;
  const Metadata m = valid_metadata();
  ASSERT_TRUE(register_board_upload(uploads, m, kIdentity));
  // A lookup succeeds only when the id, origin, user and tenant all match the registered record.
  auto found = find_board_upload(uploads, m.upload_id, kIdentity.origin, m.user_id, m.tenant_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->metadata, m);
  EXPECT_EQ(found->identity, kIdentity);
  struct Case {
    const char* name;
    std::string id, origin, user, tenant;
  } cases[] = {
      {"other user", m.upload_id, kIdentity.origin, "user_2", m.tenant_id},
      {"other tenant", m.upload_id, kIdentity.origin, m.user_id, "t_2"},
      {"other origin", m.upload_id, "https://example.com", m.user_id, m.tenant_id},
      {"unknown id", nth_id(5), kIdentity.origin, m.user_id, m.tenant_id},
      {"id in upper case", "6F9619FF-8B86-4011-B42D-00C04FC964FF", kIdentity.origin, m.user_id,
       m.tenant_id},
      {"user id not an identifier", m.upload_id, kIdentity.origin, "user demo", m.tenant_id},
  };
  for (const auto& c : cases) {
    auto r = find_board_upload(uploads, c.id, c.origin, c.user, c.tenant);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kBoardUploadMessage) << c.name;
  }
}

TEST(BoardUploadRecords, ForgettingAnOriginKeepsTheOthers) {
  Uploads uploads;
  UploadIdentity elsewhere = kIdentity;
  elsewhere.origin = "https://example.com";
  ASSERT_TRUE(register_board_upload(uploads, metadata_with_id(nth_id(1)), kIdentity));
  ASSERT_TRUE(register_board_upload(uploads, metadata_with_id(nth_id(2)), elsewhere));
  ASSERT_TRUE(store_board_reservation(uploads, metadata_with_id(nth_id(1)), kIdentity,
                                      blob_target(), "p", 1));
  // Only this origin's records go, including the reserved one. Both ids remain in used_ids.
  forget_origin_board_uploads(uploads, kIdentity.origin);
  auto guard = uploads.state.lock();
  EXPECT_EQ(guard->records.size(), 1u);
  EXPECT_TRUE(guard->records.contains(nth_id(2)));
  EXPECT_EQ(guard->used_ids.size(), 2u);
}

TEST(BoardUploadRecords, APoisonedStoreRefusesEverything) {
  Reserved r;
  // After poisoning, every operation refuses with the shared message or finds nothing.
  r.uploads.state.poison();
  EXPECT_EQ(register_board_upload(r.uploads, metadata_with_id(nth_id(7)), kIdentity).error(),
            kBoardUploadMessage);
  EXPECT_EQ(r.claim(r.bytes, r.metadata.checksum_sha256).error(), kBoardUploadMessage);
  EXPECT_FALSE(find_board_upload(r.uploads, r.metadata.upload_id, kIdentity.origin,
                                 r.metadata.user_id, r.metadata.tenant_id));
  EXPECT_FALSE(is_board_upload_transferring(r.uploads, r.metadata, kIdentity));
  // Forgetting on a poisoned store changes nothing, so the reserved record is still there.
  forget_origin_board_uploads(r.uploads, kIdentity.origin);
  EXPECT_EQ(r.uploads.state.lock()->records.size(), 1u);
}

TEST(BoardUploadRecords, PhaseMachine) {
  using P = UploadPhase;
  const P all[] = {P::registered,  P::reserved,   P::transferring,   P::transfer_failed,
                   P::transferred, P::confirming, P::confirm_failed, P::confirmed};
  // Nine of the 64 ordered pairs are allowed; every other pair is refused, including staying in
  // the same phase. Both failure phases lead back to confirming, which allows a retry of the
  // confirmation.
  const std::pair<P, P> allowed[] = {
      {P::registered, P::reserved},        {P::reserved, P::transferring},
      {P::transferring, P::transferred},   {P::transferring, P::transfer_failed},
      {P::transfer_failed, P::confirming}, {P::transferred, P::confirming},
      {P::confirm_failed, P::confirming},  {P::confirming, P::confirmed},
      {P::confirming, P::confirm_failed},
  };
  for (P from : all) {
    for (P to : all) {
      bool expected = false;
      for (auto [a, b] : allowed) expected = expected || (a == from && b == to);
      EXPECT_EQ(is_phase_transition(from, to), expected)
          << phase_text(from) << " -> " << phase_text(to);
    }
  }
  EXPECT_EQ(phase_text(P::reserved), "reserved");
  EXPECT_EQ(phase_text(P::transferred), "transferred");
  // confirmed is the eighth value in the listed order, so its value is 7.
  EXPECT_EQ(static_cast<int>(P::confirmed), 7);
}

TEST(BoardUploadAnswers, ErrorCodesByStatus) {
  struct Case {
    int status;
    const char* code;
  } cases[] = {{403, "forbidden"},
               {401, "unauthenticated"},
               {503, "board_upload_unavailable"},
               {200, "board_upload_unavailable"},
               {422, "board_upload_unavailable"}};
  // 403 maps to forbidden and 401 to unauthenticated. Every other status, 200 included, maps to
  // board_upload_unavailable and is passed through unchanged with no retry_after.
  for (const auto& c : cases) {
    auto a = board_upload_error_answer(c.status);
    EXPECT_EQ(a.status, c.status);
    EXPECT_FALSE(a.retry_after);
    // The dumped JSON has sorted keys, so "error" comes before "ok".
    EXPECT_EQ(
        a.body.dump(),
        std::string(R"({"error":{"code":")") + c.code +
            R"(","message":"The original Board upload could not be confirmed. Review it before another upload."},"ok":false})");
  }
  // The data keys come out sorted, a before b. The page form adds "retryAfter": null.
  auto ok = board_ok_answer({{"b", 1}, {"a", 2}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(site_api::to_page_json(ok).dump(),
            R"({"status":200,"body":{"data":{"a":2,"b":1},"ok":true},"retryAfter":null})");
}

TEST(BoardUploadGuard, CredentialAndPhaseUnderTheSessionLock) {
  Reserved r;
  platform::MemoryCredentialStore store;
  site_api::SessionLocks locks;
  // The guard reads the credential from the store and uses the session lock, both injected here.
  site_api::Services services{.store = store, .locks = locks, .clock = r.clock};
  const std::string service = site_api::credential_service_name(kIdentity.origin);
  ASSERT_TRUE(store.write(service, "em_session", kIdentity.credential));

  // Reserved, not transferring.
  EXPECT_EQ(guard_board_transfer(services, r.uploads, kIdentity, r.metadata).error(),
            kBoardUploadMessage);
  // The guard passes only once the record is transferring and the stored credential equals the
  // identity's.
  ASSERT_TRUE(r.claim(r.bytes, r.metadata.checksum_sha256));
  EXPECT_TRUE(guard_board_transfer(services, r.uploads, kIdentity, r.metadata));
  Metadata other = r.metadata;
  // A different seq makes the metadata differ from the record's, so the guard refuses.
  other.seq += 1;
  EXPECT_FALSE(guard_board_transfer(services, r.uploads, kIdentity, other));

  // A stored credential that differs from the identity's is refused with the shared message.
  ASSERT_TRUE(store.write(service, "em_session", "cookie-2"));
  EXPECT_EQ(guard_board_transfer(services, r.uploads, kIdentity, r.metadata).error(),
            kBoardUploadMessage);
  ASSERT_TRUE(store.write(service, "em_session", kIdentity.credential));
  // A failed store read returns kStorageUnavailable instead of the board message, so the two
  // causes can be told apart.
  store.fail(platform::MemoryCredentialStore::Op::Read, platform::StoreError::Unavailable);
  EXPECT_EQ(guard_board_transfer(services, r.uploads, kIdentity, r.metadata).error(),
            site_api::kStorageUnavailable);
  // Passing nullopt clears the read failure, so only the poisoned lock is tested next.
  store.fail(platform::MemoryCredentialStore::Op::Read, std::nullopt);
  locks.session.poison();
  EXPECT_EQ(guard_board_transfer(services, r.uploads, kIdentity, r.metadata).error(),
            kBoardUploadMessage);
}

}  // namespace
}  // namespace lh::board_upload
