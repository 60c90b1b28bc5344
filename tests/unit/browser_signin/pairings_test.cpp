// Pairing attempts: the id rule, the used-id set that never empties and never passes 65,536, the
// guard that binds an attempt to its session and deadline, and the removals.
#include <gtest/gtest.h>

#include "../site_api/fakes.h"
#include "browser_signin/pairing_commands.h"
#include "browser_signin/pairings.h"
#include "framework/headless/headless_backend.h"
#include "site_api/paired_session.h"
#include "site_api/pending_challenges.h"
#include "util/uuid.h"

namespace lh::browser_signin {
namespace {

using namespace std::chrono_literals;

// Both ids are lowercase, hyphenated and have 4 as the version digit, so begin accepts them.
constexpr char kId[] = "0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b";
constexpr char kOtherId[] = "7d3f0c2e-8a41-4b5c-9d6e-1f2a3b4c5d6e";
// Error texts are compared exactly as the commands return them.
constexpr char kInvalid[] = "Invalid sign-in attempt";
constexpr char kReplaced[] = "This sign-in request was cancelled or replaced.";
constexpr char kNotConfirmedText[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";

// Builds a headless app that manages the pairing and challenge state and is handed the
// environment's services and locks. Every helper acts on the one origin taken from the
// environment.
struct Attempts : ::testing::Test {
  site_api::testing::Env env;
  std::string origin = env.services.origin;
  std::shared_ptr<Pairings> pairings = std::make_shared<Pairings>();
  std::shared_ptr<site_api::PendingChallenges> challenges =
      std::make_shared<site_api::PendingChallenges>();
  std::optional<framework::App> app;

  Attempts() {
    framework::AppBuilder builder;
    builder.manage(pairings);
    builder.manage(challenges);
    // The environment outlives the app: non-owning handles.
    builder.provide(std::shared_ptr<site_api::Services>(std::shared_ptr<void>(), &env.services));
    builder.provide(std::shared_ptr<site_api::SessionLocks>(std::shared_ptr<void>(), &env.locks));
    framework::AppContext ctx;
    ctx.config.identifier = "com.example.test";
    framework::BuildOptions options;
    // Fatal reports are discarded by this sink.
    options.fatal_sink = [](std::string_view) {};
    auto built = builder.build(std::move(ctx),
                               std::make_shared<framework::headless::HeadlessBackend>(), options);
    EXPECT_TRUE(built && *built);
    // A failed build leaves app empty, so the expectation above reports it before any helper
    // dereferences app.
    if (built && *built) app = **built;
  }
  ~Attempts() override {
    // The destructor body runs before the members are destroyed, so the runtime stops while env
    // and the shared state still exist.
    if (app) app->runtime().shutdown();
  }

  std::expected<std::string, std::string> begin(const std::string& id,
                                                PairingState state = PairingState::Created) {
    return begin_pairing_attempt(*app, env.services, *pairings, origin, id, state);
  }
  std::expected<void, std::string> ensure(const std::string& id) {
    return ensure_pairing_current(env.services, *pairings, origin, id);
  }
  // Returns a copy taken under the lock, which tests can read after the lock is released.
  std::optional<PendingPairing> attempt() {
    auto a = pairings->attempts.lock();
    auto it = a->find(origin);
    if (it == a->end()) return std::nullopt;
    return it->second;
  }
  // Counts every id ever taken, not just current attempts.
  std::size_t used() { return pairings->used_ids.lock()->size(); }
  std::string cancel(const std::string& id) {
    auto r = api_pairing_cancel(*app, env.services, *pairings, origin, id);
    // Success gives the JSON body as text and failure gives the error text, so one EXPECT_EQ
    // covers both.
    return r ? r->dump() : r.error();
  }
};

// Only the lowercase 8-4-4-4-12 form with 4 as the version digit passes. Uppercase, no hyphens,
// braces, a URN prefix, version 1, empty text and free text are all refused, and a refused id is
// not recorded. The variant digit (first of the fourth group) is not checked, so 0 and f both
// pass.
TEST_F(Attempts, IdRuleLooksAtTheFormAndTheVersionDigitOnly) {
  for (std::string bad :
       {"0B5E7C9A-1D2E-4F30-8A4B-5C6D7E8F9A0B", "0b5e7c9a1d2e4f308a4b5c6d7e8f9a0b",
        "{0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b}", "urn:uuid:0b5e7c9a-1d2e-4f30-8a4b-5c6d7e8f9a0b",
        "0b5e7c9a-1d2e-1f30-8a4b-5c6d7e8f9a0b", "", "not-a-uuid"}) {
    EXPECT_EQ(begin(bad).error(), kInvalid) << bad;
  }
  EXPECT_EQ(used(), 0u);
  EXPECT_FALSE(attempt());
  // Any variant digit.
  for (std::string good :
       {"0b5e7c9a-1d2e-4f30-0a4b-5c6d7e8f9a0b", "0b5e7c9a-1d2e-4f30-fa4b-5c6d7e8f9a0b", kId})
    EXPECT_EQ(begin(good).value_or("<refused>"), good);
}

// Begin snapshots the current session, sets the deadline 120 s ahead and makes the first poll due
// at once; request id, poll token and paired session id start empty. Once a paired session is
// stored, the snapshot becomes "paired:" plus its token in place of the cookie session.
TEST_F(Attempts, BeginRecordsTheSessionDeadlineAndState) {
  env.put_session("cookie-session");
  const auto t0 = env.clock.steady_now();
  ASSERT_TRUE(begin(kId, PairingState::Approved));
  auto a = attempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attempt_id, kId);
  EXPECT_EQ(a->session_snapshot, "cookie-session");
  EXPECT_EQ(a->state, PairingState::Approved);
  EXPECT_EQ(a->deadline, t0 + 120s);
  EXPECT_EQ(a->next_poll_at, t0);
  EXPECT_TRUE(a->request_id.empty() && a->poll_token.empty() && !a->paired_sid);
  // A stored paired session is the credential that counts.
  const site_api::Credential paired{"tok_ABCDEFGHIJKLMN.1", "sid_1", "user_demo", "tenant_demo"};
  ASSERT_TRUE(site_api::store_paired_session(env.services, origin, paired));
  ASSERT_TRUE(begin(kOtherId));
  EXPECT_EQ(attempt()->session_snapshot, "paired:tok_ABCDEFGHIJKLMN.1");
}

// Ids are taken for the life of the process. Forgetting one attempt, clearing all of them, or only
// cancelling an id never frees that id, so beginning with it again gives kReplaced.
TEST_F(Attempts, AnIdBeginsOneAttemptInTheLifeOfTheProcess) {
  ASSERT_TRUE(begin(kId));
  EXPECT_EQ(begin(kId).error(), kReplaced);
  forget_pairing_attempt(*app, origin);
  EXPECT_EQ(begin(kId).error(), kReplaced);
  ASSERT_TRUE(begin(kOtherId));
  clear_pairing_attempts(*app);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(begin(kOtherId).error(), kReplaced);
  EXPECT_EQ(used(), 2u);
  // An id that was only cancelled is used too.
  const std::string cancelled = *util::uuid_v4();
  EXPECT_EQ(cancel(cancelled), R"({"status":"cancelled"})");
  EXPECT_EQ(begin(cancelled).error(), kReplaced);
}

// Once the set holds kUsedIdCap ids, a new id is refused and the current attempt stays as it was.
// A cancel with an unknown id fails with the not-confirmed text, while a cancel with a known id
// still ends that attempt; neither one grows the set.
TEST_F(Attempts, UsedIdsStopAt65536) {
  std::string last;
  for (std::size_t i = 0; i < kUsedIdCap; ++i) {
    last = *util::uuid_v4();
    ASSERT_TRUE(begin(last)) << i;
  }
  EXPECT_EQ(used(), kUsedIdCap);
  const std::string fresh = *util::uuid_v4();
  EXPECT_EQ(begin(fresh).error(), kReplaced);
  EXPECT_EQ(attempt()->attempt_id, last);  // the refused begin replaced nothing
  // A cancel may still end an id already in the set, but adds no new one.
  EXPECT_EQ(cancel(fresh), kNotConfirmedText);
  EXPECT_EQ(cancel(last), R"({"status":"cancelled"})");
  EXPECT_FALSE(attempt());
  EXPECT_EQ(used(), kUsedIdCap);
}

// Beginning with a second id replaces the origin's attempt, so the guard refuses the first id
// afterwards.
TEST_F(Attempts, ANewAttemptReplacesTheOldOne) {
  ASSERT_TRUE(begin(kId));
  ASSERT_TRUE(ensure(kId));
  ASSERT_TRUE(begin(kOtherId));
  EXPECT_EQ(ensure(kId).error(), kReplaced);
  EXPECT_TRUE(ensure(kOtherId));
}

// The guard compares the session stored now with the snapshot taken at begin. Storing a cookie
// session, or storing, rotating or removing a paired session, all make it refuse. Each round first
// clears both sessions, so begin snapshots a known empty state.
TEST_F(Attempts, GuardFollowsTheSessionAndTheDeadlineNotTheState) {
  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"em_session stored", [&] { env.put_session("new-session"); }},
      {"paired session stored",
       [&] {
         ASSERT_TRUE(site_api::store_paired_session(
             env.services, origin, site_api::Credential{"tok_ABCDEFGHIJKLMN.2", "s", "u", "t"}));
       }},
  };
  for (const auto& change : changes) {
    (void)site_api::store_paired_session(env.services, origin, std::nullopt);
    (void)env.store.remove(env.service(), "em_session");
    const std::string id = *util::uuid_v4();
    ASSERT_TRUE(begin(id));
    ASSERT_TRUE(ensure(id)) << change.name;
    change.apply();
    EXPECT_EQ(ensure(id).error(), kReplaced) << change.name;
  }

  // Rotation and deletion of a paired session count as changes too.
  const site_api::Credential paired{"tok_ABCDEFGHIJKLMN.3", "sid_3", "user_demo", "tenant_demo"};
  ASSERT_TRUE(site_api::store_paired_session(env.services, origin, paired));
  ASSERT_TRUE(begin(kId));
  auto rotated = paired;
  rotated.token = "tok_ABCDEFGHIJKLMN.4";
  ASSERT_TRUE(site_api::store_paired_session(env.services, origin, rotated));
  EXPECT_EQ(ensure(kId).error(), kReplaced);
  ASSERT_TRUE(begin(kOtherId));
  ASSERT_TRUE(site_api::store_paired_session(env.services, origin, std::nullopt));
  EXPECT_EQ(ensure(kOtherId).error(), kReplaced);

  // A failed attempt within its deadline passes; one moment past the deadline does not.
  const std::string id = *util::uuid_v4();
  ASSERT_TRUE(begin(id));
  fail_pairing_attempt(*pairings, origin, id);
  EXPECT_EQ(attempt()->state, PairingState::Failed);
  // Boundary: at 1 ns before begin plus 120 s the guard passes, and at exactly 120 s it refuses,
  // so the deadline instant itself counts as expired. A Failed state alone does not block the
  // guard.
  env.clock.advance(120s - 1ns);
  EXPECT_TRUE(ensure(id));
  env.clock.advance(1ns);
  EXPECT_EQ(ensure(id).error(), kReplaced);
  EXPECT_TRUE(attempt());  // never swept by time
}

// fail_pairing_attempt ignores an id that does not match. With the matching id it sets Failed and
// clears both the request id and the poll token.
TEST_F(Attempts, FailTouchesOnlyTheAttemptWithThatId) {
  ASSERT_TRUE(begin(kId));
  {
    // Writes straight into the map under the lock to set up an attempt that has reached the
    // pending stage.
    auto a = pairings->attempts.lock();
    (*a)[origin].request_id = "hr_1";
    (*a)[origin].poll_token = "hpt_0123456789ab";
    (*a)[origin].state = PairingState::Pending;
  }
  fail_pairing_attempt(*pairings, origin, kOtherId);
  EXPECT_EQ(attempt()->state, PairingState::Pending);
  EXPECT_EQ(attempt()->request_id, "hr_1");
  fail_pairing_attempt(*pairings, origin, kId);
  EXPECT_EQ(attempt()->state, PairingState::Failed);
  EXPECT_TRUE(attempt()->request_id.empty() && attempt()->poll_token.empty());
}

// Sets up a pending password action and one challenge for this origin. Begin must drop the
// origin's owner entry, leave no challenges and raise the generation by exactly one.
TEST_F(Attempts, BeginEndsThePendingPasswordSignIn) {
  {
    auto state = challenges->state.lock();
    site_api::begin_account_action(*state, origin, "password-action");
    site_api::PendingChallenge c;
    c.origin = origin;
    c.action_token = "password-action";
    c.deadline = env.clock.steady_now() + 300s;
    state->challenges[kOtherId] = c;
  }
  const auto generation = challenges->state.lock()->generation;
  ASSERT_TRUE(begin(kId));
  auto state = challenges->state.lock();
  EXPECT_FALSE(state->owners.contains(origin));
  EXPECT_TRUE(state->challenges.empty());
  EXPECT_EQ(state->generation, generation + 1);
}

// A failed store read refuses begin with the storage message and takes no id, so that id can be
// retried.
TEST_F(Attempts, ReadErrorsAndPoisonedLocks) {
  env.store.fail(platform::MemoryCredentialStore::Op::Read, platform::StoreError::Unavailable);
  EXPECT_EQ(begin(kId).error(), "OS credential storage is unavailable");
  env.store.fail(platform::MemoryCredentialStore::Op::Read, std::nullopt);
  EXPECT_EQ(used(), 0u);  // the id was not taken before the read

  // With the attempts lock poisoned, ensure and begin report the not-confirmed text. Begin has
  // already taken its id by then, and fail, forget and clear leave the stored attempt as it was.
  // With the session lock poisoned, begin fails before it takes any id.
  ASSERT_TRUE(begin(kId));
  pairings->attempts.poison();
  EXPECT_EQ(ensure(kId).error(), kNotConfirmedText);
  EXPECT_EQ(begin(kOtherId).error(), kNotConfirmedText);
  EXPECT_EQ(used(), 2u);  // taken before the attempts were reached: used for good
  fail_pairing_attempt(*pairings, origin, kId);
  forget_pairing_attempt(*pairings, origin);
  clear_pairing_attempts(*app);
  EXPECT_EQ(attempt()->state, PairingState::Created);

  env.locks.session.poison();
  EXPECT_EQ(begin(*util::uuid_v4()).error(), kNotConfirmedText);
  EXPECT_EQ(used(), 2u);
}

}  // namespace
}  // namespace lh::browser_signin
