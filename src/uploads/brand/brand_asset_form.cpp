/*
 * Checks a brand asset upload's file size, image type, name, alt text and retry key, and, once
 * they pass, builds its multipart body through the shared form builder. Each failed check returns
 * its own sentence. The name and alt text are trimmed before they are counted and sent.
 */
#include "uploads/brand/brand_asset_form.h"

#include "site_api/request.h"
#include "uploads/form/asset_rules.h"
#include "util/unicode.h"

namespace lh::brand_upload {

namespace {

// Counts code points, not bytes, so a 2-byte "é" counts as 1. An empty count result fails the
// check just as an over-long text would.
bool at_most_chars(std::string_view text, std::size_t max) {
  auto n = util::code_point_count(text);
  return n && *n <= max;
}

}  // namespace

bool is_retry_key(std::string_view key) {
  // The 200-byte limit applies to the key as given. Trimming only decides blankness, so " a "
  // passes and is sent unchanged.
  return key.size() <= kMaxRetryKeyBytes && !util::trim_white_space(key).empty() &&
         util::is_valid_utf8_without_controls(key);
}

std::expected<form_upload::MultipartBody, std::string> build_brand_asset_form(
    std::string_view file_name, std::string_view mime_type, std::span<const std::uint8_t> bytes,
    const BrandAssetFields& f, const form_upload::UuidSource& draw) {
  if (bytes.empty() || bytes.size() > kMaxBrandBytes) return std::unexpected(kChooseBrandSize);
  if (!form_upload::is_asset_image_type(mime_type))
    return std::unexpected(form_upload::kChooseImageType);
  const std::string_view name = util::trim_white_space(f.name);
  const std::string_view alt = util::trim_white_space(f.alt_text);
  // Alt text is length-checked even for a decorative image, although it is not sent then; only a
  // non-decorative image needs it non-empty.
  if (name.empty() || !at_most_chars(name, kMaxNameChars) ||
      !at_most_chars(alt, kMaxAltTextChars) || (!f.is_decorative && alt.empty()))
    return std::unexpected(kNameAndAltText);
  if (!is_retry_key(f.idempotency_key)) return std::unexpected(kInvalidRetryKey);

  const std::string clean_name = form_upload::clean_asset_file_name(file_name, "asset");
  // A decorative image sends an empty altText field, whatever text the page gave.
  const std::string_view sent_alt = f.is_decorative ? std::string_view() : alt;
  const form_upload::FormField fields[] = {
      {"name", name}, {"altText", sent_alt}, {"isDecorative", f.is_decorative ? "true" : "false"}};
  // The boundary must not occur in the field values either, so the sent name and alt text are
  // searched along with the file.
  const std::string_view searched[] = {name, sent_alt};
  form_upload::MultipartSpec spec{
      .boundary_prefix = kBrandBoundaryPrefix,
      .fields = fields,
      .file_name = clean_name,
      .mime_type = mime_type,
      .file = {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
      .also_searched = searched,
  };
  auto body = form_upload::build_multipart_body(spec, draw);
  // Only a failing system random generator leaves no boundary: no predictable one is used.
  if (!body) return std::unexpected(site_api::kClientStartFailed);
  return std::move(*body);
}

}  // namespace lh::brand_upload
