// The reservation command end to end: the program's dispatcher, argument reader, site-API services
// and records against devsite over TLS.
#include <gtest/gtest.h>

#include <functional>

#include "program_env.h"

namespace lh::board_upload::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kReserveBody =
    R"({"contentType":"application/pdf","filename":"Q3 plan (final).pdf","publicId":"roadmap","seq":2,"size":1234})";
const std::vector<std::string> kThreeRequests = {"GET /api/auth/me", "GET /api/lists/board_roadmap",
                                                 "POST /api/attachments/upload_url"};

std::string reserved_answer(const std::string& id, const std::string& expires) {
  return R"({"status":200,"body":{"data":{"upload":{"expiresAt":")" + expires + R"(","id":")" + id +
         R"(","phase":"reserved"}},"ok":true},"retryAfter":null})";
}

TEST(BoardReservation, BlobTokenReservationByteForByte) {
  ProgramEnv env;
  const std::string session = env.sign_in();
  const json metadata = roadmap_metadata();
  const std::string id = metadata["uploadId"];

  // The fake clock stands at 2027-01-15T08:00:00Z; devsite reserves for 15 minutes.
  EXPECT_EQ(env.reserve(metadata), reserved_answer(id, "2027-01-15T08:15:00+00:00"));

  EXPECT_EQ(env.paths(), kThreeRequests);
  const auto requests = env.server.requests();
  for (const auto& r : requests) {
    ASSERT_TRUE(r.header("Cookie"));
    EXPECT_EQ(*r.header("Cookie"), "em_session=" + session);
    EXPECT_EQ(*r.header("Accept"), "application/json");
    EXPECT_EQ(*r.header("x-client-app"), "desktop");
  }
  EXPECT_EQ(requests[2].body, kReserveBody);
  EXPECT_EQ(*requests[2].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Content-Type"));

  const auto issued = env.boards->issued();
  ASSERT_EQ(issued.size(), 1u);
  auto guard = env.uploads().state.lock();
  const UploadRecord& record = guard->records.at(id);
  EXPECT_EQ(record.phase, UploadPhase::reserved);
  EXPECT_EQ(record.pathname, issued[0].key);
  EXPECT_EQ(record.expires_at_ms, 1'800'000'900'000);
  EXPECT_EQ(record.identity.credential, session);
  EXPECT_EQ(record.identity.origin, "https://localhost");
  EXPECT_EQ(record.identity.scope.size(), 64u);
  ASSERT_TRUE(record.target && record.target->is_vercel_blob());
  EXPECT_EQ(record.target->vercel_blob()->token, issued[0].token);
  EXPECT_EQ(record.target->vercel_blob()->store_id, env.boards->store_id());
}

TEST(BoardReservation, PresignedUrlReservationWithMilliseconds) {
  ProgramEnv env;
  env.sign_in();
  env.boards->set_target_kind(devsite::DemoBoards::TargetKind::S3);
  env.program->clock->advance(250ms);
  json metadata = roadmap_metadata();
  metadata["fileName"] = "Größe (v2).pdf";
  const std::string id = metadata["uploadId"];

  EXPECT_EQ(env.reserve(metadata), reserved_answer(id, "2027-01-15T08:15:00.250+00:00"));
  EXPECT_EQ(
      env.server.requests()[2].body,
      R"({"contentType":"application/pdf","filename":"Größe (v2).pdf","publicId":"roadmap","seq":2,"size":1234})");
  const auto issued = env.boards->issued();
  ASSERT_EQ(issued.size(), 1u);
  auto guard = env.uploads().state.lock();
  const UploadRecord& record = guard->records.at(id);
  ASSERT_TRUE(record.target && record.target->is_s3());
  EXPECT_EQ(record.target->s3()->url.href(), issued[0].url);
  ASSERT_EQ(record.target->s3()->headers.size(), 1u);
  EXPECT_EQ(record.target->s3()->headers[0].name, "Content-Type");
  EXPECT_EQ(record.target->s3()->headers[0].value, "application/pdf");
  EXPECT_EQ(record.pathname, issued[0].key);
}

// How the identity and board checks answer: 401 without a credential, 503 when a request cannot be
// made, the site's own status for a refusal, 403 when a rule fails. Nothing is registered.
TEST(BoardReservation, SiteCheckStatusMapping) {
  struct Case {
    const char* name;
    std::function<void(ProgramEnv&, json&)> arrange;
    std::string answer;
    std::size_t requests;
  } cases[] = {
      {"no credential stored", [](ProgramEnv&, json&) {}, refusal(401, "unauthenticated"), 0},
      {"credential store unreadable",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.program->store->fail(platform::MemoryCredentialStore::Op::Read,
                                platform::StoreError::Unavailable);
       },
       refusal(401, "unauthenticated"), 0},
      {"session unknown to the site",
       [](ProgramEnv& e, json&) {
         (void)e.program->store->write(e.service_name(), "em_session", "unknown.token");
       },
       refusal(401, "unauthenticated"), 1},
      {"identity request broken off",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.server.route("GET", "/api/auth/me", [](devsite::Exchange& ex) { ex.reset(); });
       },
       refusal(503, "board_upload_unavailable"), 1},
      {"identity answer 500",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.server.route("GET", "/api/auth/me", [](devsite::Exchange& ex) {
           ex.respond_json(500, R"({"ok":false,"error":{"code":"x","message":"site text"}})");
         });
       },
       refusal(500, "board_upload_unavailable"), 1},
      {"another user",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["userId"] = "user_other";
       },
       refusal(403, "forbidden"), 1},
      {"another workspace",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["tenantId"] = "tenant_other";
       },
       refusal(403, "forbidden"), 1},
      {"board answer 401",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.refuse_status = 401});
       },
       refusal(401, "unauthenticated"), 2},
      {"board answer 403",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.refuse_status = 403});
       },
       refusal(403, "forbidden"), 2},
      {"board answer 503",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.refuse_status = 503});
       },
       refusal(503, "board_upload_unavailable"), 2},
      {"board answer 200 with ok false",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.refuse_status = 200});
       },
       refusal(200, "board_upload_unavailable"), 2},
      {"board request broken off",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.reset = true});
       },
       refusal(503, "board_upload_unavailable"), 2},
      {"unknown board",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["boardId"] = "board_unknown";
       },
       refusal(404, "board_upload_unavailable"), 2},
      {"archived board",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["boardId"] = "board_archive";
         m["publicId"] = "archive-2024";
         m["seq"] = 1;
       },
       refusal(403, "forbidden"), 2},
      {"read-only board",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["boardId"] = "board_announcements";
         m["publicId"] = "announcements";
         m["seq"] = 1;
       },
       refusal(403, "forbidden"), 2},
      {"another public id",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["publicId"] = "other";
       },
       refusal(403, "forbidden"), 2},
      {"no such item",
       [](ProgramEnv& e, json& m) {
         e.sign_in();
         m["seq"] = 9;
       },
       refusal(403, "forbidden"), 2},
      {"answer without archivedAt",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->edit_board("board_roadmap",
                              [](devsite::DemoBoard& b) { b.omit_archived_at = true; });
       },
       refusal(403, "forbidden"), 2},
      {"answer without items",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->edit_board("board_roadmap", [](devsite::DemoBoard& b) { b.omit_items = true; });
       },
       refusal(403, "forbidden"), 2},
      {"session replaced during the identity request",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.server.route("GET", "/api/auth/me", [&e](devsite::Exchange& ex) {
           e.change_session(e.site.issue_session(e.site.now_ms()));
           ex.respond_json(
               200,
               R"({"ok":true,"data":{"user":{"id":"user_demo"},"currentTenantId":"tenant_demo","memberships":[{"tenantId":"tenant_demo","role":"owner","active":true}],"supportSession":null}})");
         });
       },
       refusal(403, "forbidden"), 1},
      {"session replaced during the board request",
       [](ProgramEnv& e, json&) {
         e.sign_in();
         e.boards->set_lists_switch({.before_answer = [&e](const devsite::RecordedRequest&) {
           e.change_session(e.site.issue_session(e.site.now_ms()));
         }});
       },
       refusal(403, "forbidden"), 2},
  };
  for (const auto& c : cases) {
    ProgramEnv env;
    json metadata = roadmap_metadata();
    c.arrange(env, metadata);
    EXPECT_EQ(env.reserve(metadata), c.answer) << c.name;
    EXPECT_EQ(env.server.requests().size(), c.requests) << c.name;
    EXPECT_FALSE(env.phase(metadata["uploadId"])) << c.name;
  }
}

// The site's refusal of the reservation request, a broken request and a target that fails a rule:
// the record stays registered and keeps its place.
TEST(BoardReservation, RefusedReservationLeavesTheRecordRegistered) {
  const std::string message = util::json_string(
      "The original Board upload could not be confirmed. Review it before another upload.");
  struct Case {
    const char* name;
    std::function<void(devsite::DemoBoards&)> arrange;
    std::string answer;
  } cases[] = {
      {"200 with ok false", [](auto& b) { b.set_upload_url_switch({.refuse_status = 200}); },
       refusal(200, "board_upload_unavailable")},
      {"422", [](auto& b) { b.set_upload_url_switch({.refuse_status = 422}); },
       refusal(422, "board_upload_unavailable")},
      {"403", [](auto& b) { b.set_upload_url_switch({.refuse_status = 403}); },
       refusal(403, "forbidden")},
      {"401", [](auto& b) { b.set_upload_url_switch({.refuse_status = 401}); },
       refusal(401, "unauthenticated")},
      {"broken off", [](auto& b) { b.set_upload_url_switch({.reset = true}); }, message},
      {"expiry 16 minutes and 1 ms ahead", [](auto& b) { b.set_expires_in_ms(960'001); }, message},
      {"key of another tenant",
       [](auto& b) {
         b.set_upload_edit([](json& u) {
           std::string key = u["key"];
           u["key"] = "att/tenant_other/" + key.substr(key.find('/', 4) + 1);
         });
       },
       message},
      {"token of another pathname",
       [](auto& b) { b.set_upload_edit([](json& u) { u["key"] = std::string(u["key"]) + "x"; }); },
       message},
      {"kind S3 in upper case",
       [](auto& b) { b.set_upload_edit([](json& u) { u["kind"] = "S3"; }); }, message},
  };
  for (const auto& c : cases) {
    ProgramEnv env;
    env.sign_in();
    c.arrange(*env.boards);
    const json metadata = roadmap_metadata();
    EXPECT_EQ(env.reserve(metadata), c.answer) << c.name;
    EXPECT_EQ(env.paths(), kThreeRequests) << c.name;
    // A 401 to the reservation request ends the stored session, and with it the origin's records.
    const bool ended = std::string(c.name) == "401";
    EXPECT_EQ(env.phase(metadata["uploadId"]),
              ended ? std::nullopt : std::optional(UploadPhase::registered))
        << c.name;
  }
  // Sixteen such records fill the store; an expiry of exactly 16 minutes passes.
  ProgramEnv env;
  env.sign_in();
  env.boards->set_upload_url_switch({.refuse_status = 422});
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(env.reserve(roadmap_metadata()), refusal(422, "board_upload_unavailable"));
  env.boards->set_upload_url_switch({});
  env.boards->set_expires_in_ms(960'000);
  env.server.clear_requests();
  EXPECT_EQ(env.reserve(roadmap_metadata()), message);
  EXPECT_EQ(env.paths(),
            std::vector<std::string>(kThreeRequests.begin(), kThreeRequests.end() - 1));
  env.change_session(std::nullopt);
  env.sign_in();
  const json metadata = roadmap_metadata();
  EXPECT_EQ(env.reserve(metadata),
            reserved_answer(metadata["uploadId"], "2027-01-15T08:16:00+00:00"));
}

TEST(BoardReservation, AnUploadIdIsReservedOnce) {
  ProgramEnv env;
  env.sign_in();
  const json metadata = roadmap_metadata();
  ASSERT_EQ(env.reserve(metadata).find(R"("phase":"reserved")") != std::string::npos, true);
  env.server.clear_requests();
  EXPECT_EQ(env.reserve(metadata),
            util::json_string("The original Board upload could not be confirmed. Review it before "
                              "another upload."));
  // Refused at registration: after the identity and board requests.
  EXPECT_EQ(env.paths(),
            std::vector<std::string>(kThreeRequests.begin(), kThreeRequests.end() - 1));
}

// A sign-out while the reservation request is on its way: the commit finds no credential and the
// change has forgotten the record through the program's own wiring.
TEST(BoardReservation, SessionChangeDuringTheReservationAnswers403) {
  for (bool sign_out : {true, false}) {
    ProgramEnv env;
    env.sign_in();
    env.boards->set_upload_url_switch({.before_answer = [&](const devsite::RecordedRequest&) {
      if (sign_out)
        env.change_session(std::nullopt);
      else
        env.change_session(env.site.issue_session(env.site.now_ms()));
    }});
    const json metadata = roadmap_metadata();
    EXPECT_EQ(env.reserve(metadata), refusal(403, "forbidden")) << sign_out;
    EXPECT_FALSE(env.phase(metadata["uploadId"])) << sign_out;
    EXPECT_TRUE(env.uploads().state.lock()->used_ids.contains(metadata["uploadId"]));
  }
}

// Every session change and workspace switch of the account commands forgets the origin's records.
TEST(BoardReservation, AccountCommandsForgetTheRecords) {
  struct Case {
    const char* command;
    std::string payload;
  } cases[] = {
      {"api_switch_tenant", R"({"apiOrigin":"https://localhost","tenantId":"tenant_demo"})"},
      {"api_logout", R"({"apiOrigin":"https://localhost"})"},
  };
  for (const auto& c : cases) {
    ProgramEnv env;
    env.sign_in();
    const json metadata = roadmap_metadata();
    ASSERT_NE(env.reserve(metadata).find(R"("phase":"reserved")"), std::string::npos);
    ASSERT_EQ(env.phase(metadata["uploadId"]), UploadPhase::reserved);
    env.call(c.command, c.payload);
    EXPECT_FALSE(env.phase(metadata["uploadId"])) << c.command;
  }
}

TEST(BoardReservation, MetadataArgumentForms) {
  ProgramEnv env;
  env.sign_in();
  const json object = roadmap_metadata();
  json array = json::array();
  for (const char* k : {"uploadId", "userId", "tenantId", "boardId", "publicId", "seq", "fileName",
                        "mimeType", "size", "checksumSha256"})
    array.push_back(object[k]);
  EXPECT_NE(env.reserve(array).find(R"("phase":"reserved")"), std::string::npos);
  EXPECT_EQ(env.server.requests().back().body, kReserveBody);

  const std::string o = R"({"apiOrigin":"https://localhost","metadata":)";
  const std::string m = object.dump();
  const std::string invalid =
      "invalid args `metadata` for command `api_reserve_board_attachment`: ";
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {o + m.substr(0, m.size() - 1) + R"(,"seq":3}})",
       util::json_string(invalid + "duplicate field `seq`")},
      {o + m.substr(0, m.size() - 1) + R"(,"extra":1}})",
       util::json_string(invalid + "unknown field `extra`")},
      {o + R"(["a"]})",
       util::json_string(invalid + "invalid length 1, expected struct Metadata with 10 elements")},
      {o + "null}", util::json_string(invalid + "invalid type: null, expected struct Metadata")},
      {R"({"apiOrigin":"https://localhost.evil","metadata":)" + m + "}",
       util::json_string("This app can connect only to its configured LanternHook website")},
  };
  env.server.clear_requests();
  for (const auto& c : cases)
    EXPECT_EQ(env.call("api_reserve_board_attachment", c.payload), c.answer) << c.payload;
  // A value rule that fails ends the command before any request.
  json bad = roadmap_metadata();
  bad["mimeType"] = "application/PDF";
  EXPECT_EQ(env.reserve(bad), util::json_string("Choose valid original Board attachment metadata"));
  EXPECT_TRUE(env.server.requests().empty());
}

}  // namespace
}  // namespace lh::board_upload::testing
