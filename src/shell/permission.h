#pragma once
// The application-wide permission hook; the policy itself is the site host's (one policy for this
// hook and every site webview's own handler).
#include "framework/app.h"

namespace lh::shell {

framework::PermissionVerdict decide_permission_request(const framework::Webview& webview,
                                                       framework::PermissionKind kind);

}  // namespace lh::shell
