#pragma once
// How the bare WebKitGTK programs answer the program's scheme: the embedded asset with its type and
// policy header, as the program serves it, and nothing else.
#include <webkit2/webkit2.h>

#include "context/asset_provider.h"

namespace lh::bench {

inline void answer_with_asset(WebKitURISchemeRequest* request,
                              const context::EmbeddedAssetProvider& assets) {
  auto asset = assets.lookup(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace lh::bench
