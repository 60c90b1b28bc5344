/*
 * Reads board attachment metadata from a JSON argument, checks its values, and builds the reserve
 * and confirm request bodies from it. read_board_metadata only maps JSON types onto the ten
 * fields, so validate_board_metadata must still run to apply the value rules. json_u64 is shared
 * by the reader, the list check and the confirmation's size check.
 */
#include "uploads/board/metadata.h"

#include "site_api/validators.h"
#include "uploads/form/attachment_rules.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh::board_upload {

using nlohmann::json;

namespace {

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(util::invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  if (auto n = json_u64(v)) return *n;
  // A negative integer gets a value error; anything else, such as 1.5 or a string, gets a type
  // error.
  if (v.is_number_integer()) return std::unexpected(util::invalid_value(v, "u64"));
  return std::unexpected(util::invalid_type(v, "u64"));
}

}  // namespace

std::optional<std::uint64_t> json_u64(const json& v) {
  // Example: 3, whether stored as unsigned or signed, gives 3; -1, 3.0 and "3" give nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::expected<Metadata, std::string> read_board_metadata(const json& v) {
  std::array<const json*, kMetadataKeys.size()> values{};
  if (v.is_array()) {
    // The array form must hold all ten values in field order, with no names.
    if (v.size() != kMetadataKeys.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct Metadata with 10 elements");
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &v[i];
  } else if (v.is_object()) {
    for (const auto& [k, _] : v.items()) {
      bool known = false;
      // Unknown keys are refused before missing ones are looked for, so {"extra":1} reports the
      // unknown field first.
      for (auto f : kMetadataKeys) known = known || k == f;
      if (!known) return std::unexpected("unknown field `" + k + "`");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto it = v.find(std::string(kMetadataKeys[i]));
      if (it == v.end())
        return std::unexpected("missing field `" + std::string(kMetadataKeys[i]) + "`");
      values[i] = &*it;
    }
  } else {
    return std::unexpected(util::invalid_type(v, "struct Metadata"));
  }

  Metadata out;
  // Slots 5 and 8 are null because seq and size are numbers; the loop reads those with read_u64
  // and picks the field by index.
  std::string* texts[] = {
      &out.upload_id, &out.user_id,   &out.tenant_id, &out.board_id, &out.public_id,
      nullptr,        &out.file_name, &out.mime_type, nullptr,       &out.checksum_sha256};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (texts[i]) {
      auto s = read_text(*values[i]);
      if (!s) return std::unexpected(std::move(s.error()));
      *texts[i] = std::move(*s);
    } else {
      auto n = read_u64(*values[i]);
      if (!n) return std::unexpected(std::move(n.error()));
      (i == 5 ? out.seq : out.size) = *n;
    }
  }
  return out;
}

std::expected<void, std::string> validate_board_metadata(const Metadata& m) {
  // The && chain stops at the first failing rule, and every failure gives the same
  // kInvalidMetadata text, e.g. seq 0 or a size of 26,214,401 bytes.
  const bool ok = util::is_canonical_uuid_v4(m.upload_id) && site_api::is_valid_id(m.user_id) &&
                  site_api::is_valid_id(m.tenant_id) && site_api::is_valid_id(m.board_id) &&
                  site_api::is_valid_id(m.public_id, kMaxPublicIdBytes) && m.seq >= 1 &&
                  m.seq <= kMaxSeq && m.size <= kMaxFileBytes &&
                  util::is_sha256_hex(m.checksum_sha256) &&
                  form_upload::is_attachment_type(m.mime_type) &&
                  form_upload::is_attachment_file_name(m.file_name);
  if (!ok) return std::unexpected(kInvalidMetadata);
  return {};
}

json board_reserve_body(const Metadata& m) {
  return json{{"publicId", m.public_id},
              {"seq", m.seq},
              {"filename", m.file_name},
              {"contentType", m.mime_type},
              {"size", m.size}};
}

json board_confirm_body(const Metadata& m, std::string_view pathname) {
  json body = board_reserve_body(m);
  // The confirm body is the reserve body plus blobUrl, so both requests describe the file with the
  // same values.
  body["blobUrl"] = std::string(pathname);
  return body;
}

bool list_items_have_seq(const json& items, const Metadata& m) {
  if (!items.is_array()) return false;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto seq = item.find("seq");
    if (seq == item.end()) continue;
    // A negative integer or a number with a fraction is no seq.
    if (json_u64(*seq) == m.seq) return true;
  }
  return false;
}

}  // namespace lh::board_upload
