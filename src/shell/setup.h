#pragma once
#include <expected>
#include <string>

#include "framework/app.h"

namespace lh::shell {

// The setup hook: identity check, menu bar, fitting `main`, then the site host is marked ready.
std::expected<void, std::string> setup_app(const framework::App& app);

}  // namespace lh::shell
