// How a confirmation's answer is read and committed: the attachment's field checks, and the
// record's phase for each kind of result, session and record state.
#include <gtest/gtest.h>

#include "../board/fixtures.h"
#include "uploads/board/confirmation.h"

namespace lh::board_upload {
namespace {

using nlohmann::json;
using site_api::ApiResult;

// kMessage names the board upload's one sentence: the command's error for a bad answer and the
// message in a refusal body are both compared with it below.
const std::string kMessage = kBoardUploadMessage;

// Each call builds the same values, so a record stored from one call matches the metadata passed
// by another; the size of 1000 is the one the accepted attachment must repeat, and the upload_id
// is the key the Records fixture stores under.
Metadata metadata() {
  Metadata m = testing::valid_metadata();
  m.upload_id = "2b7e1516-28ae-4d2a-a6d2-15880fdd2c4e";
  m.tenant_id = "tenant_demo";
  m.size = 1000;
  return m;
}

// Unedited, this attachment passes every check (the "as reserved" case), so each case below
// changes one field of an accepted answer; its createdAt, with a fraction and an offset, is later
// expected to be stored exactly as written.
json attachment() {
  return {{"id", "att_1"},
          {"filename", "Q3 plan (final).pdf"},
          {"contentType", "application/pdf"},
          {"size", 1000},
          {"url", "/api/attachments/att_1/download"},
          {"createdAt", "2027-01-15T08:00:00.5+01:00"}};
}

// Puts the attachment at data.attachment beside ok true, the one placement that is read; the body
// loop below refuses a missing data, an array data, a misspelt key, a missing ok and a top-level
// array.
json body_with(const json& a) {
  return {{"ok", true}, {"data", {{"attachment", a}}}};
}

// The reader accepts only the cases marked ok: an id of 1 to 300 bytes with no space, the reserved
// filename compared case by case (".PDF" is refused), a non-negative integer size equal to the
// reserved 1000 (1000.0 and "1000" are refused), a relative url naming the same id, and a
// createdAt that carries an offset; an extra member does not matter.
TEST(ConfirmedAttachment, EveryFieldIsChecked) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // of the attachment
    bool ok;
  };
  // 300 bytes is the longest id accepted; one more byte is refused.
  const std::string id300(300, 'x');
  const std::vector<Case> cases{
      {"as reserved", [](json&) {}, true},
      {"id of 300 bytes",
       [&](json& a) {
         // The url must name the same id ("url of another id" is refused), so it is rebuilt here;
         // the case then tests only the id's length.
         a["id"] = id300;
         a["url"] = "/api/attachments/" + id300 + "/download";
       },
       true},
      {"createdAt with a lower-case t and Z",
       [](json& a) { a["createdAt"] = "2027-01-15t08:00:00Z"; }, true},
      {"an extra member", [](json& a) { a["extra"] = 1; }, true},
      {"id of 301 bytes",
       [&](json& a) {
         a["id"] = id300 + "x";
         a["url"] = "/api/attachments/" + id300 + "x/download";
       },
       false},
      {"id with a space",
       [](json& a) {
         // Even with a url that names the same id, a space makes the id invalid.
         a["id"] = "att 1";
         a["url"] = "/api/attachments/att 1/download";
       },
       false},
      {"empty id",
       [](json& a) {
         // The url is rebuilt for the empty id too, so only the empty id is refused.
         a["id"] = "";
         a["url"] = "/api/attachments//download";
       },
       false},
      {"numeric id", [](json& a) { a["id"] = 1; }, false},
      {"no id", [](json& a) { a.erase("id"); }, false},
      {"another file name", [](json& a) { a["filename"] = "Q3 plan (final).PDF"; }, false},
      {"another type", [](json& a) { a["contentType"] = "application/octet-stream"; }, false},
      {"another size", [](json& a) { a["size"] = 1001; }, false},
      {"size with a fraction", [](json& a) { a["size"] = 1000.0; }, false},
      {"negative size", [](json& a) { a["size"] = -1000; }, false},
      {"size as text", [](json& a) { a["size"] = "1000"; }, false},
      {"url of another id", [](json& a) { a["url"] = "/api/attachments/att_2/download"; }, false},
      {"absolute url",
       [](json& a) { a["url"] = "https://localhost/api/attachments/att_1/download"; }, false},
      {"createdAt not a date", [](json& a) { a["createdAt"] = "yesterday"; }, false},
      {"createdAt without an offset", [](json& a) { a["createdAt"] = "2027-01-15T08:00:00"; },
       false},
      {"createdAt missing", [](json& a) { a.erase("createdAt"); }, false},
  };
  // A fresh attachment for each case keeps the edits from adding up.
  for (const auto& c : cases) {
    json a = attachment();
    c.edit(a);
    // metadata() is the same in every case, so a refusal can only come from the edited attachment.
    auto got = read_confirmed_attachment(body_with(a), metadata());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  // Where the attachment is looked for.
  for (const json& body : {json{{"ok", true}}, json{{"ok", true}, {"data", json::array()}},
                           json{{"ok", true}, {"data", {{"attachments", attachment()}}}},
                           json{{"data", {{"attachment", json::array()}}}}, json::array()})
    EXPECT_FALSE(read_confirmed_attachment(body, metadata())) << body.dump();
  // The stored object: the reserved values, the answer's id, url and createdAt as received.
  auto got = read_confirmed_attachment(body_with(attachment()), metadata());
  // ASSERT stops the test here, so the dump below never reads an empty optional.
  ASSERT_TRUE(got);
  // nlohmann::json sorts object keys, so the dump is alphabetical; it holds the six fields and no
  // others, with the reserved values and the answer's id, url and createdAt unchanged.
  EXPECT_EQ(
      got->dump(),
      R"({"contentType":"application/pdf","createdAt":"2027-01-15T08:00:00.5+01:00","filename":"Q3 plan (final).pdf","id":"att_1","size":1000,"url":"/api/attachments/att_1/download"})");
}

// One UploadRecord keyed by the upload_id, made with the same metadata() and identity that apply()
// passes later; a case changes this record only through the edit it applies to the fixture.
struct Records {
  UploadsState state;
  // "session-1" is the credential that the tests' `same` session matches; "session-2" and no
  // credential do not match it.
  UploadIdentity identity{"https://localhost", "session-1", "scope"};
  // The default phase is confirming, the only phase in which an answer changes the record.
  Records(UploadPhase phase = UploadPhase::confirming) {
    UploadRecord r;
    r.metadata = metadata();
    r.identity = identity;
    r.pathname = "att/tenant_demo/k";
    r.phase = phase;
    state.records.emplace(metadata().upload_id, r);
  }
  // Gives nullopt once the record is gone, so the "forgotten" case compares nullopt before and
  // after.
  std::optional<UploadPhase> phase() const {
    auto it = state.records.find(metadata().upload_id);
    if (it == state.records.end()) return std::nullopt;
    return it->second.phase;
  }
  // Passes the fixture's state, a fresh metadata() and the stored identity, so only the result and
  // the credential vary between calls.
  std::expected<ApiResult, std::string> apply(std::expected<ApiResult, std::string> result,
                                              std::optional<std::string> credential) {
    return apply_board_confirm_answer(state, metadata(), identity, result, credential);
  }
};

// A site answer with a status, a body and an optional Retry-After, which is none by default.
ApiResult site(int status, json body, std::optional<std::string> retry_after = std::nullopt) {
  return ApiResult{status, std::move(body), std::move(retry_after)};
}

// Worked examples: 201 with a valid body answers 200 and leaves the record confirmed; a 2xx
// without ok keeps its status of 200 but marks confirm_failed; a 401 under another session becomes
// 403; an accepted answer under no session or another session answers 403 and leaves confirming; a
// wrong field fails with kMessage.
TEST(ApplyConfirmAnswer, PhaseAndAnswerByResult) {
  const json accepted = body_with(attachment());
  // `same` matches the stored credential; `other` and `none` stand for a changed session and a
  // missing session.
  const std::optional<std::string> same = "session-1", other = "session-2", none;
  struct Case {
    const char* name;
    std::expected<ApiResult, std::string> result;
    std::optional<std::string> credential;
    std::optional<int> status;  // none: the command fails with `error`
    std::string error;
    std::optional<UploadPhase> left;
  };
  const std::vector<Case> cases{
      {"request failed", std::unexpected(std::string("OS credential storage is unavailable")), same,
       std::nullopt, "OS credential storage is unavailable", UploadPhase::confirm_failed},
      {"accepted", site(201, accepted), same, 200, "", UploadPhase::confirmed},
      {"429", site(429, {{"ok", false}}, "30"), same, 429, "", UploadPhase::confirm_failed},
      {"2xx without ok", site(200, {{"data", accepted["data"]}}), same, 200, "",
       UploadPhase::confirm_failed},
      {"401, same session", site(401, {{"ok", false}}), same, 401, "", UploadPhase::confirm_failed},
      {"401, no session", site(401, {{"ok", false}}), none, 401, "", UploadPhase::confirm_failed},
      {"401, another session", site(401, {{"ok", false}}), other, 403, "",
       UploadPhase::confirm_failed},
      {"accepted, no session", site(200, accepted), none, 403, "", UploadPhase::confirming},
      {"accepted, another session", site(200, accepted), other, 403, "", UploadPhase::confirming},
      {"accepted, a field wrong", site(200, body_with(json{{"id", "x"}})), same, std::nullopt,
       kMessage, UploadPhase::confirm_failed},
  };
  // A fresh Records for each case, so every case starts from one confirming record.
  for (const auto& c : cases) {
    Records records;
    auto got = records.apply(c.result, c.credential);
    if (c.status) {
      // gtest evaluates the streamed message only when the assertion fails, which is the only time
      // got.error() holds a value.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->status, *c.status) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // The phase left behind is checked in every case, failures included.
    EXPECT_EQ(records.phase(), c.left) << c.name;
  }
}

// A 429 keeps the site's Retry-After of "30", and its body is replaced by the
// board_upload_unavailable code and kMessage; a 401 under another session becomes forbidden and
// has no Retry-After.
TEST(ApplyConfirmAnswer, RefusalsCarryTheSitesRetryAfterAndTheirCode) {
  Records records;
  auto got = records.apply(site(429, {{"ok", false}}, "30"), "session-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->retry_after, "30");
  EXPECT_EQ(got->body["error"]["code"], "board_upload_unavailable");
  EXPECT_EQ(got->body["error"]["message"], kMessage);
  // A separate fixture, so the second answer is not applied to a record that the 429 already
  // marked confirm_failed.
  Records other;
  got = other.apply(site(401, {{"ok", false}}), "session-2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body["error"]["code"], "forbidden");
  EXPECT_EQ(got->retry_after, std::nullopt);
}

// Each edit makes the stored record stop matching the answer; an accepted answer then fails with
// kMessage and changes nothing, while a refusal still passes on the site's status.
TEST(ApplyConfirmAnswer, OnlyTheConfirmingRecordOfThisUploadIsChanged) {
  const json accepted = body_with(attachment());
  // Not confirming (a second confirmation's record), another identity, other metadata, or gone.
  struct Case {
    const char* name;
    std::function<void(Records&)> edit;
  };
  const std::vector<Case> cases{
      {"transferred",
       [](Records& r) { r.state.records.begin()->second.phase = UploadPhase::transferred; }},
      {"another credential",
       [](Records& r) { r.state.records.begin()->second.identity.credential = "session-0"; }},
      {"other metadata", [](Records& r) { r.state.records.begin()->second.metadata.seq = 3; }},
      {"forgotten", [](Records& r) { r.state.records.clear(); }},
  };
  for (const auto& c : cases) {
    Records records;
    c.edit(records);
    // Taken after the edit, so "transferred" stays transferred and "forgotten" stays nullopt.
    const auto before = records.phase();
    auto got = records.apply(site(200, accepted), "session-1");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kMessage) << c.name;
    EXPECT_EQ(records.phase(), before) << c.name;
    // A refusal still answers as the site refused, and leaves such a record alone too.
    got = records.apply(site(503, {{"ok", false}}), "session-1");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->status, 503) << c.name;
    EXPECT_EQ(records.phase(), before) << c.name;
  }
}

// A 201 with a valid body answers 200, and the record keeps the same attachment object the answer
// returns.
TEST(ApplyConfirmAnswer, TheAcceptedAttachmentIsKept) {
  Records records;
  auto got = records.apply(site(201, body_with(attachment())), "session-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  // The fixture holds a single record, so begin() is the upload's record.
  const auto& kept = records.state.records.begin()->second.attachment;
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, got->body["data"]["attachment"]);
  // The createdAt kept is the received string, not a normalised form.
  EXPECT_EQ((*kept)["createdAt"], "2027-01-15T08:00:00.5+01:00");
}

}  // namespace
}  // namespace lh::board_upload
