#include "framework/gtk/acceleration_policy.h"

#include <array>
#include <string>

namespace lh::framework::gtk {

namespace {

bool set_as_webkit_reads_it(std::optional<std::string_view> value) {
  return value && *value != "0";
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Names of renderers on the CPU, also inside a layered one ("virgl (LLVMPIPE ...)", "zink
  // (llvmpipe ...)"). Plain "llvm" is not one: hardware drivers name the LLVM they compile with.
  static constexpr std::array<std::string_view, 9> kSoftware = {
      "llvmpipe",      "softpipe", "swiftshader",         "software rasterizer",
      "swrast",        "lavapipe", "basic render driver", "gdi generic",
      "mesa offscreen"};
  for (std::string_view marker : kSoftware)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

Acceleration choose_acceleration(std::optional<std::string_view> force_compositing,
                                 std::optional<std::string_view> disable_compositing,
                                 const std::optional<std::string>& renderer) {
  if (set_as_webkit_reads_it(disable_compositing)) return Acceleration::Never;
  if (set_as_webkit_reads_it(force_compositing)) return Acceleration::Keep;
  if (!renderer || renderer->empty() || is_software_renderer(*renderer)) return Acceleration::Never;
  return Acceleration::Keep;
}

}  // namespace lh::framework::gtk
