#pragma once
// A random source for tests: hands out the given UUID texts in order, then nothing.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uploads/form/multipart_body.h"

namespace lh::form_upload::testing {

struct UuidSequence {
  std::shared_ptr<std::vector<std::string>> uuids;
  std::shared_ptr<std::size_t> drawn = std::make_shared<std::size_t>(0);

  explicit UuidSequence(std::vector<std::string> list)
      : uuids(std::make_shared<std::vector<std::string>>(std::move(list))) {}
  UuidSource source() const {
    return [uuids = uuids, drawn = drawn]() -> std::optional<std::string> {
      // Past the end of the list, every call returns nothing, which the builders take to mean no
      // randomness is left.
      if (*drawn >= uuids->size()) return std::nullopt;
      return (*uuids)[(*drawn)++];
    };
  }
  std::size_t draws() const { return *drawn; }
};

inline constexpr char kUuid1[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
inline constexpr char kHex1[] = "0f1e2d3c4b5a49788695a4b3c2d1e0f0";
inline constexpr char kUuid2[] = "11111111-2222-4333-a444-555555555555";
inline constexpr char kHex2[] = "1111111122224333a444555555555555";

}  // namespace lh::form_upload::testing
