/*
 * Runs the brand asset command. It checks that the page's origin is the configured one and builds
 * the checked form. Then it releases the page's copy of the bytes and hands the body, with the
 * page's retry key, to the shared upload request. A failure before the send returns its message,
 * and no request is made.
 */
#include "uploads/brand/upload_brand_asset.h"

#include "site_api/validators.h"
#include "uploads/brand/brand_asset_form.h"
#include "uploads/form/upload_request.h"

namespace lh::brand_upload {

std::expected<site_api::ApiResult, std::string> api_upload_brand_asset(site_api::Services& s,
                                                                       BrandAssetUpload upload) {
  if (auto ok = site_api::check_origin(s.origin, upload.api_origin); !ok)
    return std::unexpected(ok.error());
  // The same retry key is validated by the form builder and then sent as the request's idempotency
  // key.
  auto form = build_brand_asset_form(upload.file_name, upload.mime_type, upload.bytes,
                                     {.name = upload.name,
                                      .alt_text = upload.alt_text,
                                      .is_decorative = upload.is_decorative,
                                      .idempotency_key = upload.idempotency_key},
                                     s.new_uuid);
  if (!form) return std::unexpected(form.error());
  // The body holds the file from here on.
  std::vector<std::uint8_t>().swap(upload.bytes);
  // The content type carries the boundary drawn for this body, so it must be the form's own and
  // not a fixed value.
  return form_upload::send_upload_request(s, {.method = "POST",
                                              .path = kBrandAssetsPath,
                                              .content_type = std::move(form->content_type),
                                              .idempotency_key = std::move(upload.idempotency_key),
                                              .body = std::move(form->body)});
}

}  // namespace lh::brand_upload
