#pragma once
// Checks that a site request must pass before anything is sent. Pure functions over plain values.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lh::site_api {

inline constexpr char kOriginRefused[] =
    "This app can connect only to its configured LanternHook website";
inline constexpr char kInvalidApiPath[] = "Invalid API path";
inline constexpr char kUnsupportedApiPath[] = "Unsupported API path";
inline constexpr char kInvalidCommentMutation[] = "Invalid Board comment mutation key or route";
inline constexpr char kInvalidSavedVersion[] = "Invalid saved version timestamp";
inline constexpr char kInvalidIdempotencyKey[] = "Invalid idempotency key";

// Origin guard: byte-for-byte equality with the configured origin.
std::expected<void, std::string> check_origin(std::string_view configured,
                                              std::string_view api_origin);

std::expected<void, std::string> validate_api_path(std::string_view path);
std::expected<void, std::string> validate_board_comment_mutation(
    std::string_view method, std::string_view path, const std::optional<std::string>& mutation_id,
    const std::optional<std::string>& idempotency_key);
std::expected<void, std::string> validate_saved_version(std::string_view text);
// Non-blank keys: at most 200 bytes, no control character (U+0000-001F, U+007F-009F).
std::expected<void, std::string> validate_idempotency_key(std::string_view key);

// 310 s for POST of exactly "/api/ai/stream", else 30 s.
std::chrono::seconds request_timeout_for(std::string_view method, std::string_view path);
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kStreamRequestTimeout{310};
inline constexpr std::chrono::seconds kProbeTimeout{8};               // site-state probe
inline constexpr std::chrono::seconds kBackgroundSignOutTimeout{10};  // detached sign-out

bool is_list_export_path(std::string_view path);
bool has_dot_segment(std::string_view decoded_path);
bool has_non_identifier_char(std::string_view text);
// 1 to `max_bytes` bytes (300 unless given), each an ASCII letter, an ASCII digit, '-' or '_'.
bool is_valid_id(std::string_view text, std::size_t max_bytes = 300);
// The text unchanged when trimming Unicode white space leaves something, else nothing.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

// Helpers shared with the answer routine and the page command.
std::string_view path_before_query(std::string_view path);
// Each '%' followed by two hex digits becomes that byte; any other '%' stays.
std::string percent_decode(std::string_view text);

}  // namespace lh::site_api
