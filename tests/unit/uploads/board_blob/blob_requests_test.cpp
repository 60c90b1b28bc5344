/*
 * Checks the helpers that build blob service requests and read their answers, without any network.
 * The URL puts the form-encoded pathname into its one query pair, and the five upload headers
 * refuse control bytes. Multipart keys are percent-encoded byte by byte, and keys returned by the
 * service must follow a text rule. Create, part and step answers are validated field by field,
 * with length caps. A file is split into 8 MiB parts plus a final remainder.
 */
#include <gtest/gtest.h>

#include "uploads/board/blob_requests.h"

namespace lh::board_upload {
namespace {

using util::Json;

TEST(BlobApiUrl, FormEncodesThePathnameIntoTheOneQueryPair) {
  // In the form encoding, '/' becomes %2F, a space becomes '+', é becomes its UTF-8 bytes %C3%A9,
  // parentheses are encoded and '*' is kept. Single uploads use the path "/" and multipart uploads
  // use "/mpu".
  auto single = blob_api_url("att/t1/f.pdf", false, "https://blob.example/api/blob");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->href(), "https://blob.example/api/blob/?pathname=att%2Ft1%2Ff.pdf");
  auto multi = blob_api_url("att/t_1/u-Q3 plan (é)*.pdf", true, "https://blob.example/api/blob");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->href(),
            "https://blob.example/api/blob/mpu?pathname=att%2Ft_1%2Fu-Q3+plan+%28%C3%A9%29*.pdf");
  EXPECT_EQ(*multi->host, "blob.example");
  EXPECT_FALSE(blob_api_url("a", false, "not a url"));
  // This build's service, by default.
  auto built = blob_api_url("k", false);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->href(), blob_api_base() + "/?pathname=k");
}

TEST(BlobHeaders, FiveInOrderAndNoControlBytes) {
  auto h = blob_upload_headers("tok", "store1", "application/pdf");
  ASSERT_TRUE(h);
  // The headers must appear in exactly this order, with the token behind "Bearer ".
  net::Headers want{{"authorization", "Bearer tok"},
                    {"x-vercel-blob-store-id", "store1"},
                    {"x-api-version", "12"},
                    {"x-vercel-blob-access", "private"},
                    {"x-content-type", "application/pdf"}};
  ASSERT_EQ(h->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*h)[i].name, want[i].name);
    EXPECT_EQ((*h)[i].value, want[i].value);
  }
  // A tab and non-ASCII UTF-8 are allowed in values. LF, CR, DEL, 0x01 and NUL are not.
  EXPECT_TRUE(blob_upload_headers("a\tb", "s", "text/plain"));
  EXPECT_TRUE(blob_upload_headers("t", "s", "text/plain; charset=\xc3\xa9"));
  for (auto [token, store, mime] : {std::tuple{"a\nb", "s", "t/p"}, std::tuple{"t", "s\r", "t/p"},
                                    std::tuple{"t", "s", "t/p\x7f"}, std::tuple{"t", "s", "\x01"}})
    EXPECT_FALSE(blob_upload_headers(token, store, mime)) << token << store << mime;
  // The explicit length 2 makes the NUL part of the token rather than its end.
  EXPECT_FALSE(blob_upload_headers(std::string("t\0", 2), "s", "t/p"));
}

TEST(MultipartKey, EncodesAllButLettersAndDigits) {
  // Only ASCII letters and digits stay as they are. Even '-', '_', '.' and '~' become uppercase
  // %XX escapes.
  EXPECT_EQ(encode_multipart_key("att/t1/x-y.pdf"), "att%2Ft1%2Fx%2Dy%2Epdf");
  EXPECT_EQ(encode_multipart_key("a-b_c.d~e"), "a%2Db%5Fc%2Ed%7Ee");
  EXPECT_EQ(encode_multipart_key("Z9 \xc3\xa9"), "Z9%20%C3%A9");
  EXPECT_EQ(encode_multipart_key(""), "");
}

TEST(MultipartKey, TextRule) {
  // A key text is a string of 0 to 2048 bytes. C0 controls, DEL and the C1 control U+0085 are
  // refused, U+00A0 is allowed, and any non-string is refused.
  EXPECT_TRUE(is_multipart_key_text(Json("")));
  EXPECT_TRUE(is_multipart_key_text(Json(std::string(2048, 'k'))));
  EXPECT_TRUE(is_multipart_key_text(Json("att/t/\xc2\xa0 x")));  // U+00A0 is no control
  EXPECT_FALSE(is_multipart_key_text(Json(std::string(2049, 'k'))));
  EXPECT_FALSE(
      is_multipart_key_text(Json("a\xc2\x85"
                                 "b")));  // U+0085
  EXPECT_FALSE(is_multipart_key_text(Json("a\x7f")));
  EXPECT_FALSE(is_multipart_key_text(Json("a\tb")));
  EXPECT_FALSE(is_multipart_key_text(Json(5)));
  EXPECT_FALSE(is_multipart_key_text(Json(nullptr)));
  EXPECT_FALSE(is_multipart_key_text(Json::array()));
}

struct CreateCase {
  const char* name;
  Json answer;
  bool ok;
};

TEST(StepAnswers, CreateAnswer) {
  const std::string id1024(1024, '~');
  // The uploadId must be 1 to 1024 printable ASCII bytes; a space counts as printable, a tab and é
  // do not. The key follows the text rule and may be empty, but it must be present and a string.
  const std::vector<CreateCase> cases{
      {"plain", {{"uploadId", "u1"}, {"key", "att/k"}}, true},
      {"id of 1024 printable bytes", {{"uploadId", id1024}, {"key", "k"}}, true},
      {"empty key", {{"uploadId", "u"}, {"key", ""}}, true},
      {"space in the id", {{"uploadId", "a b"}, {"key", "k"}}, true},
      {"id of 1025 bytes", {{"uploadId", id1024 + "~"}, {"key", "k"}}, false},
      {"empty id", {{"uploadId", ""}, {"key", "k"}}, false},
      {"numeric id", {{"uploadId", 7}, {"key", "k"}}, false},
      {"tab in the id", {{"uploadId", "a\tb"}, {"key", "k"}}, false},
      {"non-ASCII id", {{"uploadId", "\xc3\xa9"}, {"key", "k"}}, false},
      {"key of 2049 bytes", {{"uploadId", "u"}, {"key", std::string(2049, 'k')}}, false},
      {"key with U+0085", {{"uploadId", "u"}, {"key", "\xc2\x85"}}, false},
      {"no key", {{"uploadId", "u"}}, false},
      {"numeric key", {{"uploadId", "u"}, {"key", 1}}, false},
      {"no id", {{"key", "k"}}, false},
      {"an array", Json::array({"u", "k"}), false},
  };
  for (const auto& c : cases) {
    auto start = read_multipart_create_answer(c.answer);
    EXPECT_EQ(start.has_value(), c.ok) << c.name;
    // Fields are compared only for accepted answers, since rejected cases may lack them.
    if (start && c.ok) {
      EXPECT_EQ(start->upload_id, c.answer["uploadId"].get<std::string>()) << c.name;
      EXPECT_EQ(start->key, c.answer["key"].get<std::string>()) << c.name;
    }
  }
}

TEST(StepAnswers, PartAnswerTakesTheEtagFromTheBody) {
  // The etag is taken as it is, quotes included, if it is 1 to 1024 bytes. The key name must be
  // exactly "etag", and partNumber is ignored.
  EXPECT_EQ(read_part_answer(Json{{"etag", "\"abc\""}, {"partNumber", 1}}), "\"abc\"");
  EXPECT_EQ(read_part_answer(Json{{"etag", std::string(1024, 'e')}}), std::string(1024, 'e'));
  EXPECT_FALSE(read_part_answer(Json{{"etag", std::string(1025, 'e')}}));
  EXPECT_FALSE(read_part_answer(Json{{"etag", ""}}));
  EXPECT_FALSE(read_part_answer(Json{{"etag", 5}}));
  EXPECT_FALSE(read_part_answer(Json{{"ETag", "x"}}));
  EXPECT_FALSE(read_part_answer(Json::object()));
  EXPECT_FALSE(read_part_answer(Json::array()));
}

TEST(StepAnswers, PathnameMustMatchByteForByte) {
  // The pathname must be byte-equal. Case, a trailing space, a missing key or a null value all
  // fail.
  EXPECT_TRUE(answer_names_pathname(Json{{"pathname", "att/t/a.pdf"}}, "att/t/a.pdf"));
  EXPECT_FALSE(answer_names_pathname(Json{{"pathname", "att/t/A.pdf"}}, "att/t/a.pdf"));
  EXPECT_FALSE(answer_names_pathname(Json{{"pathname", "att/t/a.pdf "}}, "att/t/a.pdf"));
  EXPECT_FALSE(answer_names_pathname(Json{{"url", "att/t/a.pdf"}}, "att/t/a.pdf"));
  EXPECT_FALSE(answer_names_pathname(Json::array({"att/t/a.pdf"}), "att/t/a.pdf"));
  EXPECT_FALSE(answer_names_pathname(Json{{"pathname", nullptr}}, ""));
}

TEST(StepAnswers, StatusBodySizeAndJson) {
  // Only statuses 200 to 299 are accepted, and the body must be exactly one complete JSON value.
  EXPECT_TRUE(read_blob_step_answer(200, "{}"));
  EXPECT_TRUE(read_blob_step_answer(299, "[]"));  // a value; it just has no keys
  for (int status : {199, 300, 301, 302, 403, 500}) {
    EXPECT_FALSE(read_blob_step_answer(status, R"({"pathname":"p"})")) << status;
  }
  EXPECT_FALSE(read_blob_step_answer(200, ""));
  EXPECT_FALSE(read_blob_step_answer(200, "{"));
  EXPECT_FALSE(read_blob_step_answer(200, "{}x"));
  // A JSON string of 32'766 'a's plus two quotes is exactly kStepAnswerCap bytes and is accepted.
  // One more byte is refused even though it is only whitespace.
  std::string at_cap = "\"" + std::string(kStepAnswerCap - 2, 'a') + "\"";
  ASSERT_EQ(at_cap.size(), 32768u);
  EXPECT_TRUE(read_blob_step_answer(200, at_cap));
  EXPECT_FALSE(read_blob_step_answer(200, at_cap + " "));
}

TEST(Multipart, CompleteBodyIsCompactWithSortedKeys) {
  // The output is compact with sorted keys, so "etag" comes before "partNumber", and quotes inside
  // an etag are escaped.
  EXPECT_EQ(multipart_complete_body({{"e1", 1}, {"e2", 2}}),
            R"([{"etag":"e1","partNumber":1},{"etag":"e2","partNumber":2}])");
  EXPECT_EQ(multipart_complete_body({{"\"q\"", 1}}), R"([{"etag":"\"q\"","partNumber":1}])");
}

TEST(Multipart, PartsAreEightMebibytesAndTheRest) {
  using V = std::vector<std::pair<std::size_t, std::size_t>>;
  auto plan = [](std::size_t n) {
    V out;
    for (auto p : multipart_parts(n)) out.emplace_back(p.offset, p.size);
    return out;
  };
  // The plan does not apply the threshold itself: a 5 MiB file still becomes one part.
  EXPECT_EQ(plan(5'242'880), (V{{0, 5'242'880}}));
  EXPECT_EQ(plan(8'388'608), (V{{0, 8'388'608}}));
  EXPECT_EQ(plan(8'388'609), (V{{0, 8'388'608}, {8'388'608, 1}}));
  // 26'214'400 bytes make three parts of 8'388'608 bytes, then 26'214'400 - 25'165'824 = 1'048'576
  // bytes in the last part.
  EXPECT_EQ(plan(26'214'400), (V{{0, 8'388'608},
                                 {8'388'608, 8'388'608},
                                 {16'777'216, 8'388'608},
                                 {25'165'824, 1'048'576}}));
  EXPECT_EQ(kMultipartThreshold, 5'242'880u);
}

}  // namespace
}  // namespace lh::board_upload
