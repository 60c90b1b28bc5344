#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace lh::shell {

inline constexpr std::string_view kIdentityMismatch =
    "App identity does not match its compiled environment";

// The setup hook: identity check, menu bar, fitting `main`, then the site host is marked ready.
std::expected<void, std::string> setup_app(const framework::App& app);

}  // namespace lh::shell
