#pragma once
// WebKit permission requests in the framework's kinds.
#include <webkit2/webkit2.h>

#include <span>
#include <vector>

#include "framework/backend.h"

namespace lh::framework::gtk {

// The kinds one request asks for: a camera-and-microphone request asks for both; a request type
// without a kind of its own (pointer lock, media keys, storage access, device list, plug-ins) is
// Other.
std::vector<PermissionKind> permission_kinds(WebKitPermissionRequest* request);

// One answer for a request of several kinds: Deny if any kind is denied, Allow if all are allowed,
// else Default. No kind at all is a Deny.
PermissionVerdict combine_verdicts(std::span<const PermissionVerdict> verdicts);

}  // namespace lh::framework::gtk
