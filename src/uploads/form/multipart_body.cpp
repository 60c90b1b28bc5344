/*
 * Builds the multipart/form-data bodies of the form uploads. choose_boundary draws UUID-based
 * boundaries until one occurs in neither the file nor the extra texts. multipart_body_size adds up
 * the exact length of the header's layout, and write_multipart_body fills one buffer reserved at
 * that length. build_multipart_body chains them and fails only when the random source yields
 * nothing or text that is not a canonical UUID v4.
 */
#include "uploads/form/multipart_body.h"

#include <string.h>  // memmem (glibc)

#include "util/uuid.h"

namespace lh::form_upload {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDash = "--";
constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=\"";
constexpr std::string_view kFileDisposition =
    "Content-Disposition: form-data; name=\"file\"; filename=\"";
constexpr std::string_view kFileType = "Content-Type: ";
constexpr std::string_view kContentType = "multipart/form-data; boundary=";

}  // namespace

bool contains_bytes(std::string_view haystack, std::string_view needle) {
  // An empty needle counts as found without calling memmem.
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::optional<std::string> boundary_from_uuid(std::string_view prefix, std::string_view uuid) {
  if (!util::is_canonical_uuid_v4(uuid)) return std::nullopt;
  std::string out;
  // Removing the four hyphens leaves 32 hex digits, so with "lanternhook-page-" the boundary is 17
  // + 32 = 49 bytes.
  out.reserve(prefix.size() + 32);
  out.append(prefix);
  for (char c : uuid)
    if (c != '-') out.push_back(c);
  return out;
}

std::optional<std::string> choose_boundary(const MultipartSpec& spec, const UuidSource& draw) {
  for (;;) {
    auto uuid = draw ? draw() : std::nullopt;
    if (!uuid) return std::nullopt;
    auto boundary = boundary_from_uuid(spec.boundary_prefix, *uuid);
    if (!boundary) return std::nullopt;
    bool found = contains_bytes(spec.file, *boundary);
    for (std::string_view text : spec.also_searched)
      if (!found) found = contains_bytes(text, *boundary);
    if (!found) return boundary;
  }
}

std::size_t multipart_body_size(const MultipartSpec& spec, std::size_t boundary_size) {
  // "--" B CRLF takes 53 bytes for a 49-byte boundary, so the field pageId="p1" takes 53 + 38 + 6
  // + 1 + 4 + 2 + 2 = 106 bytes.
  const std::size_t delimiter = kDash.size() + boundary_size + kCrlf.size();
  std::size_t n = 0;
  for (const FormField& f : spec.fields)
    n += delimiter + kDisposition.size() + f.key.size() + 1 + 2 * kCrlf.size() + f.value.size() +
         kCrlf.size();
  // These sums follow write_multipart_body piece by piece. A change to one must be made in the
  // other, or the reserve stops being exact.
  n += delimiter + kFileDisposition.size() + spec.file_name.size() + 1 + kCrlf.size() +
       kFileType.size() + spec.mime_type.size() + 2 * kCrlf.size();
  n += spec.file.size();
  // The closing line is boundary_size + 8 bytes.
  n += kCrlf.size() + kDash.size() + boundary_size + kDash.size() + kCrlf.size();
  return n;
}

MultipartBody write_multipart_body(const MultipartSpec& spec, std::string_view boundary) {
  MultipartBody out;
  out.content_type.reserve(kContentType.size() + boundary.size());
  out.content_type.append(kContentType).append(boundary);

  std::string& b = out.body;
  b.reserve(multipart_body_size(spec, boundary.size()));
  auto delimiter = [&] { b.append(kDash).append(boundary).append(kCrlf); };
  for (const FormField& f : spec.fields) {
    delimiter();
    b.append(kDisposition).append(f.key).append("\"").append(kCrlf).append(kCrlf);
    b.append(f.value).append(kCrlf);
  }
  delimiter();
  b.append(kFileDisposition).append(spec.file_name).append("\"").append(kCrlf);
  b.append(kFileType).append(spec.mime_type).append(kCrlf).append(kCrlf);
  b.append(spec.file);
  b.append(kCrlf).append(kDash).append(boundary).append(kDash).append(kCrlf);
  return out;
}

std::optional<MultipartBody> build_multipart_body(const MultipartSpec& spec,
                                                  const UuidSource& draw) {
  auto boundary = choose_boundary(spec, draw);
  if (!boundary) return std::nullopt;
  return write_multipart_body(spec, *boundary);
}

}  // namespace lh::form_upload
