/*
 * Test fixtures that build one Metadata that passes every rule, the upload key the site would
 * issue for it, the claims a matching client token carries, and the token text itself. The target
 * tests chain them as valid_metadata, key_for, claims_for and token_from, so each answer agrees
 * with the reserved Metadata unless a test edits one part.
 */
#pragma once
// A valid board Metadata and the site answers built around it.
#include <string>

#include <nlohmann/json.hpp>

#include "uploads/board/metadata.h"
#include "util/base64.h"

namespace lh::board_upload::testing {

inline constexpr char kPrefix[] = "vercel_blob_client_";
inline constexpr char kSiteUuid[] = "0b3f3c1e-9a52-4d7e-8f10-2c4b6a8d0e1f";

inline Metadata valid_metadata() {
  Metadata m;
  m.upload_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  m.user_id = "user_demo";
  m.tenant_id = "t_1";
  m.board_id = "board_roadmap";
  m.public_id = "roadmap";
  m.seq = 2;
  m.file_name = "Q3 plan (final).pdf";
  m.mime_type = "application/pdf";
  m.size = 1234;
  m.checksum_sha256 = std::string(64, 'a');
  return m;
}

// Only spaces become hyphens: "Q3 plan (final).pdf" gives att/t_1/<uuid>-Q3-plan-(final).pdf, with
// parentheses and letters kept as they are.
inline std::string key_for(const Metadata& m, const std::string& uuid = kSiteUuid) {
  std::string name = m.file_name;
  for (char& c : name)
    if (c == ' ') c = '-';
  return "att/" + m.tenant_id + "/" + uuid + "-" + name;
}

// Each claim mirrors the Metadata: one allowed type, and the declared size as the upper limit.
inline nlohmann::json claims_for(const Metadata& m, const std::string& key, std::int64_t until) {
  return {{"pathname", key},
          {"allowedContentTypes", {m.mime_type}},
          {"maximumSizeInBytes", m.size},
          {"validUntil", until},
          {"addRandomSuffix", false},
          {"allowOverwrite", false}};
}

// prefix + store + "_" + base64(signature "." base64(payload)).
inline std::string token_from(const std::string& payload_text, const std::string& store = "store1",
                              const std::string& signature = "sig") {
  return std::string(kPrefix) + store + "_" +
         util::base64_encode(signature + "." + util::base64_encode(payload_text));
}

}  // namespace lh::board_upload::testing
