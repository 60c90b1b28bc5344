/*
 * Checks a page logo's id, size and type, then builds its multipart body with one pageId field and
 * a file part named by the cleaned file name.
 */
#include "uploads/page/page_asset_form.h"

#include "site_api/request.h"
#include "uploads/form/asset_rules.h"

namespace lh::page_upload {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_page_id(std::string_view id) {
  // The first byte must be a letter or digit, so "-home" is refused even though '-' is allowed
  // later; an id over 200 bytes is also refused.
  if (id.empty() || id.size() > kMaxPageIdBytes || !is_ascii_alnum(id.front())) return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::expected<form_upload::MultipartBody, std::string> build_page_asset_form(
    std::string_view page_id, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes, const form_upload::UuidSource& draw) {
  if (!is_page_id(page_id)) return std::unexpected(kChoosePage);
  if (bytes.empty() || bytes.size() > kMaxLogoBytes) return std::unexpected(kChooseLogoSize);
  if (!form_upload::is_asset_image_type(mime_type))
    return std::unexpected(form_upload::kChooseImageType);

  // A name with nothing after its last separator, such as "img/", is sent as "logo".
  const std::string name = form_upload::clean_asset_file_name(file_name, "logo");
  // fields and name must live until build_multipart_body returns, because the spec only views them
  // and the body copies their bytes.
  const form_upload::FormField fields[] = {{"pageId", page_id}};
  form_upload::MultipartSpec spec{
      .boundary_prefix = kPageBoundaryPrefix,
      .fields = fields,
      .file_name = name,
      .mime_type = mime_type,
      .file = {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
      .also_searched = {},
  };
  auto body = form_upload::build_multipart_body(spec, draw);
  // Only a failing system random generator leaves no boundary: no predictable one is used.
  if (!body) return std::unexpected(site_api::kClientStartFailed);
  return std::move(*body);
}

}  // namespace lh::page_upload
