/*
 * Runs the page logo command: an origin check, then build_page_asset_form with the service's UUID
 * source, then one POST of the multipart body to the page assets path.
 */
#include "uploads/page/upload_page_asset.h"

#include "site_api/validators.h"
#include "uploads/form/upload_request.h"
#include "uploads/page/page_asset_form.h"

namespace lh::page_upload {

std::expected<site_api::ApiResult, std::string> api_upload_page_asset(site_api::Services& s,
                                                                      PageAssetUpload upload) {
  if (auto ok = site_api::check_origin(s.origin, upload.api_origin); !ok)
    return std::unexpected(ok.error());
  auto form = build_page_asset_form(upload.page_id, upload.file_name, upload.mime_type,
                                    upload.bytes, s.new_uuid);
  // Check failures and a failed random source come back unchanged, before any request is made.
  if (!form) return std::unexpected(form.error());
  // The body holds the file from here on.
  std::vector<std::uint8_t>().swap(upload.bytes);
  return form_upload::send_upload_request(s, {.method = "POST",
                                              .path = kPageAssetsPath,
                                              .content_type = std::move(form->content_type),
                                              .idempotency_key = std::nullopt,
                                              .body = std::move(form->body)});
}

}  // namespace lh::page_upload
