// The board Metadata: reading both argument forms, the value rules and the request bodies.
#include "uploads/board/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.h"

namespace lh::board_upload {
namespace {

using nlohmann::json;
using testing::valid_metadata;

// Object form: one camelCase member for each Metadata field, under the names the reader expects.
json object_form(const Metadata& m) {
  return {{"uploadId", m.upload_id}, {"userId", m.user_id},
          {"tenantId", m.tenant_id}, {"boardId", m.board_id},
          {"publicId", m.public_id}, {"seq", m.seq},
          {"fileName", m.file_name}, {"mimeType", m.mime_type},
          {"size", m.size},          {"checksumSha256", m.checksum_sha256}};
}

// Array form: the same ten values by position, with seq at index 5 and the checksum at index 9,
// which the refusal cases edit by index.
json array_form(const Metadata& m) {
  return json::array({m.upload_id, m.user_id, m.tenant_id, m.board_id, m.public_id, m.seq,
                      m.file_name, m.mime_type, m.size, m.checksum_sha256});
}

TEST(MetadataReading, BothFormsReadTheSameTenValues) {
  const Metadata m = valid_metadata();
  auto from_object = read_board_metadata(object_form(m));
  auto from_array = read_board_metadata(array_form(m));
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_object, m);
  EXPECT_EQ(*from_array, m);
  // Reading checks types only: values that fail the rules are still read.
  auto loose = read_board_metadata(json::array({"u", "a", "b", "c", "d", 0, "", "x", 0, "z"}));
  // seq 0 and an empty file name pass reading here, though seq 0 fails validate_board_metadata in
  // the rules test.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->seq, 0u);
}

TEST(MetadataReading, RefusesShapesAndTypesWithAReason) {
  const Metadata m = valid_metadata();
  // Each call edits a fresh copy of the chosen form, so no case sees another case's edit; with
  // array set, integer indexes address positions.
  auto with = [&](std::function<void(json&)> edit, bool array = false) {
    json v = array ? array_form(m) : object_form(m);
    edit(v);
    return v;
  };
  // Reasons are compared as whole strings, so any change to the reader's error wording must be
  // made here as well.
  struct Case {
    const char* name;
    json value;
    std::string reason;
  } cases[] = {
      {"extra key", with([](json& v) { v["extra"] = 0; }), "unknown field `extra`"},
      {"missing key", with([](json& v) { v.erase("size"); }), "missing field `size`"},
      {"nine values", with([](json& v) { v.erase(9); }, true),
       "invalid length 9, expected struct Metadata with 10 elements"},
      {"eleven values", with([](json& v) { v.push_back("x"); }, true),
       "invalid length 11, expected struct Metadata with 10 elements"},
      {"negative seq", with([](json& v) { v["seq"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", with([](json& v) { v["size"] = 1.5; }),
       "invalid type: floating point `1.5`, expected u64"},
      {"seq as text", with([](json& v) { v[5] = "1"; }, true),
       "invalid type: string \"1\", expected u64"},
      {"number as text field", with([](json& v) { v["fileName"] = 7; }),
       "invalid type: integer `7`, expected a string"},
      {"null", json(nullptr), "invalid type: null, expected struct Metadata"},
  };
  for (const auto& c : cases) {
    auto r = read_board_metadata(c.value);
    // ASSERT_FALSE ends the test at the first case that is read successfully, and the later cases
    // then go unchecked.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
  // The largest unsigned 64-bit value is read; one more is a floating-point number.
  auto max =
      read_board_metadata(with([](json& v) { v["size"] = json::parse("18446744073709551615"); }));
  // 2^64 − 1, the top of u64, is kept exactly; the case below is refused for its type, as 1.5 is.
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size, 18446744073709551615u);
  EXPECT_FALSE(
      read_board_metadata(with([](json& v) { v["size"] = json::parse("18446744073709551616"); })));
}

// Each case changes one field of a valid Metadata, and the bounds come in pairs just inside and
// just outside: user id 300/301 bytes, public id 128/129, seq 2^53 − 1 passes while 2^53 fails,
// and size 26214400 (25 × 1024 × 1024) passes while one more fails.
TEST(MetadataRules, EveryRuleAndItsBounds) {
  struct Case {
    const char* name;
    std::function<void(Metadata&)> edit;
    bool passes;
  } cases[] = {
      {"valid", [](Metadata&) {}, true},
      {"upload id in upper case",
       [](Metadata& m) { m.upload_id = "6F9619FF-8B86-4011-B42D-00C04FC964FF"; }, false},
      {"upload id of version 1",
       [](Metadata& m) { m.upload_id = "6f9619ff-8b86-1011-b42d-00c04fc964ff"; }, false},
      {"upload id of any variant",
       [](Metadata& m) { m.upload_id = "6f9619ff-8b86-4011-742d-00c04fc964ff"; }, true},
      {"upload id without hyphens",
       [](Metadata& m) { m.upload_id = "6f9619ff8b864011b42d00c04fc964ff"; }, false},
      {"user id of 300 bytes", [](Metadata& m) { m.user_id = std::string(300, 'u'); }, true},
      {"user id of 301 bytes", [](Metadata& m) { m.user_id = std::string(301, 'u'); }, false},
      {"empty user id", [](Metadata& m) { m.user_id = ""; }, false},
      {"tenant id with a dot", [](Metadata& m) { m.tenant_id = "t.1"; }, false},
      {"board id with a slash", [](Metadata& m) { m.board_id = "b/1"; }, false},
      {"public id of 128 bytes", [](Metadata& m) { m.public_id = std::string(128, 'p'); }, true},
      {"public id of 129 bytes", [](Metadata& m) { m.public_id = std::string(129, 'p'); }, false},
      {"seq 0", [](Metadata& m) { m.seq = 0; }, false},
      {"seq 2^53 - 1", [](Metadata& m) { m.seq = 9007199254740991u; }, true},
      {"seq 2^53", [](Metadata& m) { m.seq = 9007199254740992u; }, false},
      {"size 0", [](Metadata& m) { m.size = 0; }, true},
      {"size 25 MiB", [](Metadata& m) { m.size = 26214400; }, true},
      {"size 25 MiB + 1", [](Metadata& m) { m.size = 26214401; }, false},
      {"checksum in upper case", [](Metadata& m) { m.checksum_sha256 = std::string(64, 'A'); },
       false},
      {"checksum of 63 digits", [](Metadata& m) { m.checksum_sha256 = std::string(63, 'a'); },
       false},
      {"checksum with a g", [](Metadata& m) { m.checksum_sha256 = std::string(63, 'a') + "g"; },
       false},
      {"MIME type in other case", [](Metadata& m) { m.mime_type = "Application/PDF"; }, false},
      {"MIME type with a parameter", [](Metadata& m) { m.mime_type = "text/plain; charset=utf-8"; },
       false},
      {"unlisted MIME type", [](Metadata& m) { m.mime_type = "application/x-msdownload"; }, false},
      {"bad file name", [](Metadata& m) { m.file_name = "a/b.pdf"; }, false},
  };
  for (const auto& c : cases) {
    Metadata m = valid_metadata();
    c.edit(m);
    // Size 0 passes but seq 0 fails: the lower bound differs from field to field.
    auto r = validate_board_metadata(m);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    if (!r) {
      // Every failure carries the same kInvalidMetadata, so the reason does not tell which rule
      // fired; that is why each case breaks only one.
      EXPECT_EQ(r.error(), kInvalidMetadata) << c.name;
    }
  }
}

// dump() writes object keys in sorted order, hence contentType comes first; the body carries the
// file name with its spaces, not the key form.
TEST(MetadataBodies, MemberNamesAndSortedKeys) {
  Metadata m = valid_metadata();
  EXPECT_EQ(
      board_reserve_body(m).dump(),
      R"({"contentType":"application/pdf","filename":"Q3 plan (final).pdf","publicId":"roadmap","seq":2,"size":1234})");
  // The confirm body is the reserve body plus blobUrl, which holds the given key unchanged.
  EXPECT_EQ(
      board_confirm_body(m, "att/t_1/x-Q3-plan-(final).pdf").dump(),
      R"({"blobUrl":"att/t_1/x-Q3-plan-(final).pdf","contentType":"application/pdf","filename":"Q3 plan (final).pdf","publicId":"roadmap","seq":2,"size":1234})");
}

// An item matches only when it is an object whose seq is an integer equal to m.seq: text, 2.0 and
// −2 do not match. Items of other kinds are skipped rather than refused, and a top-level object
// instead of an array finds nothing.
TEST(MetadataBodies, ListItemsHaveSeq) {
  Metadata m = valid_metadata();  // seq 2
  struct Case {
    const char* items;
    bool found;
  } cases[] = {
      {R"([{"seq":1},{"seq":2}])", true},
      {R"([1,"x",null,{"id":2},{"seq":2}])", true},
      {R"([{"seq":1}])", false},
      {R"([{"seq":"2"}])", false},
      {R"([{"seq":2.0}])", false},
      {R"([{"seq":-2}])", false},
      {R"([])", false},
      {R"({"seq":2})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_items_have_seq(json::parse(c.items), m), c.found) << c.items;
}

}  // namespace
}  // namespace lh::board_upload
