#pragma once
// multipart/form-data bodies of the form uploads (chat attachments, page logos, brand assets): the
// boundary and the exact byte layout. Pure apart from the random source, which is passed in.
//
// Layout, CRLF = "\r\n", B = boundary:
//   per field:  "--" B CRLF "Content-Disposition: form-data; name=\"" key "\"" CRLF CRLF value CRLF
//   file part:  "--" B CRLF "Content-Disposition: form-data; name=\"file\"; filename=\"" name "\""
//               CRLF "Content-Type: " type CRLF CRLF <file bytes>
//   closing:    CRLF "--" B "--" CRLF
// Nothing is escaped: callers pass only names that their own rules made safe.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lh::form_upload {

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=" + B
  std::string body;
};

struct FormField {
  std::string_view key;
  std::string_view value;
};

// A fresh random UUID version 4 as 36 lower-case characters with hyphens, or none when the system
// generator fails (util::uuid_v4 in the program; tests inject sequences).
using UuidSource = std::function<std::optional<std::string>()>;

struct MultipartSpec {
  std::string_view boundary_prefix;
  std::span<const FormField> fields;  // in this order, before the file part
  std::string_view file_name;
  std::string_view mime_type;
  std::string_view file;
  // Texts besides the file in which a boundary must not occur.
  std::span<const std::string_view> also_searched;
};

// Whether `needle` occurs anywhere in `haystack` as a contiguous run of bytes. Linear time (glibc's
// two-way search), so a 25 MiB file is searched at memory speed.
bool contains_bytes(std::string_view haystack, std::string_view needle);

// The prefix followed by the 32 hex digits of a canonical UUID v4 text; none for any other text.
std::optional<std::string> boundary_from_uuid(std::string_view prefix, std::string_view uuid);

// Draws boundaries until one occurs in none of the searched texts. None only when the random source
// fails.
std::optional<std::string> choose_boundary(const MultipartSpec& spec, const UuidSource& draw);

// Exact size of the body for a boundary of `boundary_size` bytes.
std::size_t multipart_body_size(const MultipartSpec& spec, std::size_t boundary_size);

// The body with the given boundary, written into one buffer of exactly its size: the file's bytes
// are copied once.
MultipartBody write_multipart_body(const MultipartSpec& spec, std::string_view boundary);

// choose_boundary then write_multipart_body. None only when the random source fails.
std::optional<MultipartBody> build_multipart_body(const MultipartSpec& spec,
                                                  const UuidSource& draw);

}  // namespace lh::form_upload
