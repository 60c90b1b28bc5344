#pragma once
// Whether the webviews keep WebKit's hardware acceleration: not on a software renderer. WebKit's
// accelerated compositing on a GL that runs on the CPU (llvmpipe, softpipe, SwiftShader, ...)
// costs several times the CPU of its own painting for the same picture.
#include <optional>
#include <string_view>

namespace lh::framework::gtk {

// Whether a GL renderer's name (GL_RENDERER) is one that draws on the CPU.
bool is_software_renderer(std::string_view renderer);

enum class Acceleration { Keep, Never };

// The user's own setting first, read as WebKit reads it (set and not "0"):
// WEBKIT_DISABLE_COMPOSITING_MODE turns acceleration off, and wins; WEBKIT_FORCE_COMPOSITING_MODE
// keeps it. Then the machine: no GL at all, or a software renderer, turns it off; a GPU keeps it.
Acceleration choose_acceleration(std::optional<std::string_view> force_compositing,
                                 std::optional<std::string_view> disable_compositing,
                                 const std::optional<std::string>& renderer);

}  // namespace lh::framework::gtk
