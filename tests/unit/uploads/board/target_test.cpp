// The upload target the site issues at reservation: upload key, expiry window, blob-storage client
// token and S3 presigned URL, each held against the reserved Metadata.
#include "uploads/board/target.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.h"

namespace lh::board_upload {
namespace {

using nlohmann::json;
using namespace testing;

// Times are milliseconds since the Unix epoch; kUntil lies 900,000 ms, fifteen minutes, after
// kNow.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
constexpr std::int64_t kUntil = kNow + 900'000;   // 08:15:00

// A blob-storage answer whose token claims the same key and until; the expiresAt text is passed
// separately, so a case can make the text and the claim agree or differ.
json vercel_answer(const Metadata& m, const std::string& key, std::int64_t until,
                   const std::string& expires_text) {
  return {{"ok", true},
          {"data",
           {{"upload",
             {{"key", key},
              {"expiresAt", expires_text},
              {"kind", "vercel_blob"},
              {"token", token_from(claims_for(m, key, until).dump())}}}}}};
}

// The path is exactly the key and the query carries the signing parameters, so the S3 cases differ
// only in their headers.
std::string s3_url(const std::string& key) {
  return "https://bucket.s3.amazonaws.com/" + key +
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20270115%2Fus-east-1%2Fs3%2Faws4_"
         "request&X-Amz-Date=20270115T080000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-"
         "Signature=abc123";
}

json s3_answer(const Metadata& m, const std::string& key, json headers) {
  json upload = {
      {"key", key}, {"expiresAt", "2027-01-15T08:15:00Z"}, {"kind", "s3"}, {"url", s3_url(key)}};
  // A discarded json leaves the headers member out, which the "headers missing" case relies on.
  if (!headers.is_discarded()) upload["headers"] = std::move(headers);
  (void)m;
  return {{"ok", true}, {"data", {{"upload", upload}}}};
}

// The store id is read out of the token; store1 is token_from's default store.
TEST(UploadTarget, VercelBlobTargetKeepsTheTokenAndItsStore) {
  const Metadata m = valid_metadata();
  const std::string key = key_for(m);
  EXPECT_EQ(key, std::string("att/t_1/") + kSiteUuid + "-Q3-plan-(final).pdf");
  const json body = vercel_answer(m, key, kUntil, "2027-01-15T08:15:00Z");
  auto parsed = parse_board_upload_target(body, m, kNow, kPrefix);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, key);
  EXPECT_EQ(parsed->expires_at_ms, kUntil);
  ASSERT_TRUE(parsed->target.is_vercel_blob());
  EXPECT_EQ(parsed->target.vercel_blob()->token,
            body["data"]["upload"]["token"].get<std::string>());
  EXPECT_EQ(parsed->target.vercel_blob()->store_id, "store1");
  // The prefix is a setting: the same token under another configured prefix is refused.
  EXPECT_FALSE(parse_board_upload_target(body, m, kNow, "other_blob_client__"));
}

// Expiry must lie strictly after kNow and at most 960,000 ms (sixteen minutes) later: kNow +
// 960,000 passes, one more fails, kNow fails and kNow + 1 passes. The text is read as a date-time
// with an offset, so 09:15+01:00 is the same instant as kUntil. Digits past milliseconds are cut,
// so .000999 adds 0 ms.
TEST(UploadTarget, ExpiryWindow) {
  const Metadata m = valid_metadata();
  const std::string key = key_for(m);
  struct Case {
    const char* name;
    std::int64_t until;
    std::string text;
    bool passes;
  } cases[] = {
      {"16 minutes ahead", kNow + 960'000, "2027-01-15T08:16:00Z", true},
      {"one millisecond more", kNow + 960'001, "2027-01-15T08:16:00.001Z", false},
      {"exactly now", kNow, "2027-01-15T08:00:00Z", false},
      {"one millisecond ahead", kNow + 1, "2027-01-15T08:00:00.001Z", true},
      {"past", kNow - 1000, "2027-01-15T07:59:59Z", false},
      {"other offset, same instant", kUntil, "2027-01-15T09:15:00+01:00", true},
      {"sub-millisecond digits dropped", kUntil, "2027-01-15T08:15:00.000999Z", true},
      {"not a date-time", kUntil, "1800000900000", false},
  };
  for (const auto& c : cases) {
    // The claim's validUntil follows c.until, so a passing case shows that the parsed text agrees
    // with the token's claim.
    auto parsed =
        parse_board_upload_target(vercel_answer(m, key, c.until, c.text), m, kNow, kPrefix);
    EXPECT_EQ(parsed.has_value(), c.passes) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->expires_at_ms, c.until) << c.name;
    }
  }
  // A numeric expiresAt is refused even when it equals kUntil: only text is read.
  json numeric = vercel_answer(m, key, kUntil, "");
  numeric["data"]["upload"]["expiresAt"] = kUntil;
  EXPECT_FALSE(parse_board_upload_target(numeric, m, kNow, kPrefix));
}

// The key must be att/, the tenant id, a lower-case UUID whose version digit is 4, a hyphen, and
// the file name with only its spaces turned into hyphens, with nothing after it; any such UUID
// passes, not just the site's.
TEST(UploadTarget, UploadKeyRules) {
  Metadata m = valid_metadata();
  // Non-ASCII letters and parentheses in the name pass into the key unchanged; only the blanks
  // differ.
  m.file_name = "Größe (v2) Plan.pdf";
  struct Case {
    const char* name;
    std::string key;
    bool passes;
  } cases[] = {
      {"site's own UUID", key_for(m), true},
      {"another UUID", key_for(m, "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"), true},
      {"letters and parentheses unchanged",
       std::string("att/t_1/") + kSiteUuid + "-Größe-(v2)-Plan.pdf", true},
      {"UUID in upper case", key_for(m, "0B3F3C1E-9A52-4D7E-8F10-2C4B6A8D0E1F"), false},
      {"UUID of version 1", key_for(m, "0b3f3c1e-9a52-1d7e-8f10-2c4b6a8d0e1f"), false},
      {"another tenant", std::string("att/t_2/") + kSiteUuid + "-Größe-(v2)-Plan.pdf", false},
      {"tenant prefix only", std::string("att/t_10/") + kSiteUuid + "-Größe-(v2)-Plan.pdf", false},
      {"blanks kept", std::string("att/t_1/") + kSiteUuid + "-Größe (v2) Plan.pdf", false},
      {"something after the name", key_for(m) + ".exe", false},
      {"no UUID", "att/t_1/-Größe-(v2)-Plan.pdf", false},
      {"short UUID", "att/t_1/0b3f3c1e-Größe-(v2)-Plan.pdf", false},
      {"other folder", std::string("tmp/t_1/") + kSiteUuid + "-Größe-(v2)-Plan.pdf", false},
  };
  // Each key is checked both directly and through parse_board_upload_target, and the two must
  // agree; att/t_10/ fails though it begins with att/t_1, since the tenant is matched as a whole
  // segment.
  for (const auto& c : cases) {
    EXPECT_EQ(is_board_upload_key(c.key, m), c.passes) << c.name;
    auto parsed = parse_board_upload_target(vercel_answer(m, c.key, kUntil, "2027-01-15T08:15:00Z"),
                                            m, kNow, kPrefix);
    EXPECT_EQ(parsed.has_value(), c.passes) << c.name;
  }
}

// Each case breaks one member of a good answer; kind is matched with case, so S3 in capitals is
// unknown, and a blob answer needs its token.
TEST(UploadTarget, AnswerShapeAndKind) {
  const Metadata m = valid_metadata();
  const std::string key = key_for(m);
  const json good = vercel_answer(m, key, kUntil, "2027-01-15T08:15:00Z");
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  } cases[] = {
      {"kind S3 in upper case", [](json& b) { b["data"]["upload"]["kind"] = "S3"; }},
      {"kind unknown", [](json& b) { b["data"]["upload"]["kind"] = "gcs"; }},
      {"kind missing", [](json& b) { b["data"]["upload"].erase("kind"); }},
      {"token missing", [](json& b) { b["data"]["upload"].erase("token"); }},
      {"key not text", [](json& b) { b["data"]["upload"]["key"] = 1; }},
      {"upload not an object", [](json& b) { b["data"]["upload"] = json::array(); }},
      {"no data", [](json& b) { b.erase("data"); }},
      {"body not an object", [](json& b) { b = json::array(); }},
  };
  for (const auto& c : cases) {
    json body = good;
    c.edit(body);
    EXPECT_FALSE(parse_board_upload_target(body, m, kNow, kPrefix)) << c.name;
  }
  // Members that are not the target's are ignored.
  json extra = good;
  // url and headers are read only for the S3 kind, so on a blob answer even wrong types pass.
  extra["data"]["upload"]["url"] = 5;
  extra["data"]["upload"]["headers"] = "x";
  extra["data"]["other"] = true;
  EXPECT_TRUE(parse_board_upload_target(extra, m, kNow, kPrefix));
}

// headers must be an object that is either empty or holds one content-type member. That member's
// name is matched in any case, and its value must equal the declared MIME type exactly; a second
// member, or a value that is not text, fails.
TEST(UploadTarget, S3TargetCarriesExactlyItsContentType) {
  const Metadata m = valid_metadata();
  const std::string key = key_for(m);
  struct Case {
    const char* name;
    json headers;
    bool passes;
  } cases[] = {
      {"empty headers", json::object(), true},
      {"Content-Type", {{"Content-Type", "application/pdf"}}, true},
      {"content-type", {{"content-type", "application/pdf"}}, true},
      {"CONTENT-TYPE", {{"CONTENT-TYPE", "application/pdf"}}, true},
      {"another type", {{"content-type", "image/png"}}, false},
      {"type in other case", {{"content-type", "Application/pdf"}}, false},
      {"two members", {{"content-type", "application/pdf"}, {"x-amz-acl", "private"}}, false},
      {"another header", {{"x-amz-acl", "private"}}, false},
      {"value not text", {{"content-type", 1}}, false},
      {"headers not an object", json::array(), false},
      {"headers missing", json(json::value_t::discarded), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_board_upload_target(s3_answer(m, key, c.headers), m, kNow, kPrefix);
    ASSERT_EQ(parsed.has_value(), c.passes) << c.name;
    if (!parsed) continue;
    ASSERT_TRUE(parsed->target.is_s3()) << c.name;
    const S3Target& t = *parsed->target.s3();
    // Either accepted form, even the empty object, comes out as one Content-Type header carrying
    // the Metadata's type.
    ASSERT_EQ(t.headers.size(), 1u) << c.name;
    EXPECT_EQ(t.headers[0].name, "Content-Type");
    EXPECT_EQ(t.headers[0].value, "application/pdf");
    // The URL is kept as given: href equals the input text.
    EXPECT_EQ(t.url.href(), s3_url(key)) << c.name;
  }
}

// The key is built directly, with a short name, so only the URL changes between cases.
TEST(UploadTarget, PresignedUrlRules) {
  const std::string key = std::string("att/t_1/") + kSiteUuid + "-a.pdf";
  const std::string q =
      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=c&X-Amz-Signature=s&X-Amz-Date=d&X-Amz-"
      "Expires=900";
  const std::string host = "https://bucket.s3.amazonaws.com";
  std::string at_limit = host + "/" + key + q + "&pad=";
  // The pad parameter is filled with p until the URL is exactly kMaxTargetTextBytes long, which
  // the case names give as 16,384 bytes; the next case adds one byte.
  at_limit += std::string(kMaxTargetTextBytes - at_limit.size(), 'p');
  // The cases pin down these rules: https on the default port only, no password or non-empty user
  // name, no fragment, and no LOCALHOST, files.local or a.localhost host, though a numeric address
  // passes. The path must end with / and the key, compared after percent-decoding, with no . or ..
  // segments and valid UTF-8.
  struct Case {
    const char* name;
    std::string url;
    bool passes;
  } cases[] = {
      {"plain", host + "/" + key + q, true},
      {"bucket in the path", "https://s3.eu-west-1.amazonaws.com/bucket/" + key + q, true},
      {"explicit port 443", "https://bucket.s3.amazonaws.com:443/" + key + q, true},
      {"port 8443", "https://bucket.s3.amazonaws.com:8443/" + key + q, false},
      {"scheme http", "http://bucket.s3.amazonaws.com/" + key + q, false},
      {"user name", "https://user@bucket.s3.amazonaws.com/" + key + q, false},
      {"password", "https://:pw@bucket.s3.amazonaws.com/" + key + q, false},
      {"empty user name", "https://@bucket.s3.amazonaws.com/" + key + q, true},
      {"fragment", host + "/" + key + q + "#x", false},
      {"host LOCALHOST", "https://LOCALHOST/" + key + q, false},
      {"host files.local", "https://files.local/" + key + q, false},
      {"host a.localhost", "https://a.localhost/" + key + q, false},
      {"host as an address", "https://203.0.113.7/" + key + q, true},
      {"key only in the middle", host + "/" + key + "/copy" + q, false},
      {"key without its slash", host + "/x" + key + q, false},
      {"encoded dot-dot segment", host + "/a%2F..%2F" + key + q, false},
      {"encoded dot segment", host + "/a%2F.%2F" + key + q, false},
      {"encoded key", host + "/att%2Ft_1%2F" + kSiteUuid + "-a.pdf" + q, true},
      {"path not UTF-8", host + "/%FF/" + key + q, false},
      {"no X-Amz-Date",
       host + "/" + key +
           "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=c&X-Amz-"
           "Signature=s&X-Amz-Expires=900",
       false},
      {"lower-case name",
       host + "/" + key +
           "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=c&X-Amz-"
           "Signature=s&x-amz-date=d&X-Amz-Expires=900",
       false},
      {"other algorithm",
       host + "/" + key +
           "?X-Amz-Algorithm=AWS4-HMAC-SHA1&X-Amz-Credential=c&X-Amz-"
           "Signature=s&X-Amz-Date=d&X-Amz-Expires=900",
       false},
      {"algorithm twice, last bad", host + "/" + key + q + "&X-Amz-Algorithm=bad", false},
      {"algorithm twice, last good", host + "/" + key + "?X-Amz-Algorithm=bad&" + q.substr(1),
       true},
      {"no query", host + "/" + key, false},
      {"raw tab", host + "/" + key + q + "\t", false},
      {"U+0085", host + "/" + key + q + "\xC2\x85", false},
      {"relative", "/" + key + q, false},
      {"16,384 bytes", at_limit, true},
      {"16,385 bytes", at_limit + "p", false},
  };
  // The query must hold X-Amz-Date and X-Amz-Algorithm=AWS4-HMAC-SHA256 with names in exact case;
  // when a parameter repeats, the last value is the one checked. A raw tab or U+0085 fails the
  // URL.
  for (const auto& c : cases)
    EXPECT_EQ(validate_presigned_url(c.url, key).has_value(), c.passes) << c.name;
}

// A token of exactly `length` bytes: a filler claim brings it near, the store id's length
// (1 to 100) makes it exact.
std::string token_of_length(const Metadata& m, const std::string& key, std::size_t length) {
  // The filler claim lengthens the payload without touching the checked claims, since extra claims
  // are ignored.
  auto base_with = [&](std::size_t filler) {
    json claims = claims_for(m, key, kUntil);
    claims["filler"] = std::string(filler, 'f');
    return claims.dump();
  };
  // Each filler byte adds about 16/9 token bytes: start just below the length.
  const std::size_t base0 = token_from(base_with(0), "").size();
  // The payload is Base64-encoded twice, growing by 4/3 each time, hence 16/9 per filler byte. For
  // example, if length − base0 − 100 is 1600, the loop starts at 900 filler bytes, about 1600
  // token bytes, just under the target.
  const std::size_t start = length > base0 + 100 ? (length - base0 - 100) * 9 / 16 : 0;
  for (std::size_t filler = start; filler < length; ++filler) {
    const std::string claims = base_with(filler);
    const std::size_t base = token_from(claims, "").size();
    // Once the token with an empty store already reaches length, no store id of one byte or more
    // can fit. The loop then stops and an empty string is returned, which the callers' size
    // assertions catch.
    if (base + 1 > length) break;
    // The store id supplies the last length − base bytes, 1 to 100; since base grows in steps of
    // four characters, some filler value lands in that range.
    if (base + 100 >= length) return token_from(claims, std::string(length - base, 's'));
  }
  return {};
}

// URL-safe Base64 with = padding put back, so it differs from the standard encoding only in its
// alphabet.
std::string url_safe_padded(const std::string& bytes) {
  std::string out = util::base64url_encode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(UploadTarget, ClientTokenRules) {
  const Metadata m = valid_metadata();
  const std::string key = key_for(m);
  // with_claims edits valid claims and re-encodes them; raw_claims takes claim text verbatim, for
  // forms dump() cannot write, such as 1234.0.
  auto with_claims = [&](std::function<void(json&)> edit) {
    json c = claims_for(m, key, kUntil);
    edit(c);
    return token_from(c.dump());
  };
  auto raw_claims = [&](const std::string& text) { return token_from(text); };
  const std::string payload = util::base64_encode(claims_for(m, key, kUntil).dump());
  // A signature length that leaves one byte in the last group: two '=' and four spare bits.
  std::string sig = "s";
  while ((sig.size() + 1 + payload.size()) % 3 != 1) sig += 's';
  // For example, if sig, the dot and the payload total 10 bytes, three full groups leave one byte,
  // written as two characters and ==.
  const std::string padded = util::base64_encode(sig + "." + payload);
  ASSERT_TRUE(padded.ends_with("=="));
  // Dropping the == leaves a token whose length is not a multiple of four.
  const std::string unpadded = padded.substr(0, padded.size() - 2);
  std::string spare_bits = padded;
  spare_bits[spare_bits.size() - 3] += 1;  // 'A', 'Q', 'g' or 'w' -> a spare bit set
  // token_of_length returns an empty string when it finds no fit, so these assertions stop the
  // test before the cases use it.
  const std::string at_limit = token_of_length(m, key, kMaxTargetTextBytes);
  ASSERT_EQ(at_limit.size(), kMaxTargetTextBytes);
  const std::string over_limit = token_of_length(m, key, kMaxTargetTextBytes + 1);
  ASSERT_EQ(over_limit.size(), kMaxTargetTextBytes + 1);

  // The token is the configured prefix, matched with case, then a store id of 1 to 100 characters
  // with no hyphen or underscore, then _ and padded standard Base64 with clear spare bits. It
  // decodes to UTF-8 with exactly one dot and something before it. The part after the dot must be
  // Base64 of a single JSON object, with white space around it allowed.
  struct Case {
    const char* name;
    std::string token;
    bool passes;
  } cases[] = {
      {"valid", token_from(claims_for(m, key, kUntil).dump()), true},
      {"padded as its length demands", std::string(kPrefix) + "store1_" + padded, true},
      {"store id of 100", token_from(claims_for(m, key, kUntil).dump(), std::string(100, 'S')),
       true},
      {"store id of 101", token_from(claims_for(m, key, kUntil).dump(), std::string(101, 'S')),
       false},
      {"store id with a hyphen", token_from(claims_for(m, key, kUntil).dump(), "st-1"), false},
      {"empty store id", token_from(claims_for(m, key, kUntil).dump(), ""), false},
      {"second underscore", token_from(claims_for(m, key, kUntil).dump(), "st_1"), false},
      {"other prefix", "vercel_blob_clienT_store1_" + util::base64_encode("sig." + payload), false},
      {"prefix only", kPrefix, false},
      {"padding missing", std::string(kPrefix) + "store1_" + unpadded, false},
      {"spare bits set", std::string(kPrefix) + "store1_" + spare_bits, false},
      // "~~~" encodes as "fn5+": "fn5-" in the URL-safe alphabet.
      {"standard alphabet",
       std::string(kPrefix) + "store1_" + util::base64_encode("~~~." + payload), true},
      {"URL-safe alphabet", std::string(kPrefix) + "store1_" + url_safe_padded("~~~." + payload),
       false},
      {"no dot", std::string(kPrefix) + "store1_" + util::base64_encode("sig" + payload), false},
      {"two dots", std::string(kPrefix) + "store1_" + util::base64_encode("sig." + payload + ".x"),
       false},
      {"nothing before the dot",
       std::string(kPrefix) + "store1_" + util::base64_encode("." + payload), false},
      {"body not UTF-8", std::string(kPrefix) + "store1_" + util::base64_encode("s\xFF." + payload),
       false},
      {"payload not Base64", std::string(kPrefix) + "store1_" + util::base64_encode("sig.%%%%"),
       false},
      {"payload two JSON values", raw_claims(claims_for(m, key, kUntil).dump() + "{}"), false},
      {"payload an array", raw_claims("[1]"), false},
      {"payload not JSON", raw_claims("{pathname:1}"), false},
      {"claims with white space around", raw_claims(" " + claims_for(m, key, kUntil).dump() + "\n"),
       true},
      {"an extra claim", with_claims([](json& c) {
         // Claims other than those claims_for writes are ignored.
         c["onUploadCompleted"] = {{"x", 1}};
       }),
       true},
      {"other pathname", with_claims([](json& c) { c["pathname"] = "att/t_1/x"; }), false},
      {"pathname missing", with_claims([](json& c) { c.erase("pathname"); }), false},
      {"two content types",
       with_claims([](json& c) { c["allowedContentTypes"].push_back("image/png"); }), false},
      {"content type as text",
       with_claims([](json& c) { c["allowedContentTypes"] = "application/pdf"; }), false},
      {"other size", with_claims([](json& c) { c["maximumSizeInBytes"] = 1235; }), false},
      {"negative size", with_claims([](json& c) { c["maximumSizeInBytes"] = -1; }), false},
      {"size with a fraction",
       raw_claims(
           R"({"pathname":")" + key +
           R"(","allowedContentTypes":["application/pdf"],"maximumSizeInBytes":1234.0,"validUntil":1800000900000,"addRandomSuffix":false,"allowOverwrite":false})"),
       false},
      {"validUntil with a fraction",
       raw_claims(
           R"({"pathname":")" + key +
           R"(","allowedContentTypes":["application/pdf"],"maximumSizeInBytes":1234,"validUntil":1800000900000.0,"addRandomSuffix":false,"allowOverwrite":false})"),
       false},
      {"validUntil with an exponent",
       raw_claims(
           R"({"pathname":")" + key +
           R"(","allowedContentTypes":["application/pdf"],"maximumSizeInBytes":1234,"validUntil":1.8000009e12,"addRandomSuffix":false,"allowOverwrite":false})"),
       false},
      {"validUntil as text", with_claims([](json& c) { c["validUntil"] = "1800000900000"; }),
       false},
      {"validUntil other", with_claims([](json& c) { c["validUntil"] = kUntil + 1; }), false},
      {"random suffix", with_claims([](json& c) { c["addRandomSuffix"] = true; }), false},
      {"overwrite true", with_claims([](json& c) { c["allowOverwrite"] = true; }), false},
      {"overwrite missing", with_claims([](json& c) { c.erase("allowOverwrite"); }), false},
      {"overwrite as 0", with_claims([](json& c) { c["allowOverwrite"] = 0; }), false},
      {"16,384 bytes", at_limit, true},
      {"16,385 bytes", over_limit, false},
      {"control character", token_from(claims_for(m, key, kUntil).dump()) + "\x7F", false},
  };
  // The claims must match exactly: pathname equal to key, allowedContentTypes an array holding
  // just the MIME type, maximumSizeInBytes the declared size, and validUntil equal to kUntil. Both
  // numbers must be JSON integers, so 1234.0 and 1.8000009e12 fail, and both flags must be the
  // boolean false.
  for (const auto& c : cases) {
    // On success the result holds the store id.
    auto store = validate_blob_client_token(c.token, m, key, kUntil, kPrefix);
    EXPECT_EQ(store.has_value(), c.passes) << c.name;
  }
  // The store id comes back as written, with its case kept.
  EXPECT_EQ(validate_blob_client_token(token_from(claims_for(m, key, kUntil).dump(), "Ab9"), m, key,
                                       kUntil, kPrefix),
            "Ab9");
}

}  // namespace
}  // namespace lh::board_upload
