// The streaming payload reader must accept exactly the JSON texts the JSON parser accepts, give
// the same bytes for a `bytes` array of byte values, and find the same repeated field names in
// the members' objects as the JSON library's own event parser.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json_payload.h"

namespace {

using Json = lh::util::Json;

// For each member of the top-level object whose value is an object: the first field name in it
// that repeats an earlier one; the later of two equal members counts.
class RepeatedFields {
 public:
  std::map<std::string, std::string, std::less<>> found;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (++depth_ == 1) root_object_ = true;
    if (depth_ == 2 && root_object_) {
      inside_ = true;
      names_.clear();
      first_.reset();
    }
    return true;
  }
  bool end_object() {
    if (depth_ == 2 && inside_) {
      if (first_) found[member_] = *first_;
      inside_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      member_ = name;
      found.erase(name);
    } else if (depth_ == 2 && inside_ && !names_.insert(name).second && !first_) {
      first_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  int depth_ = 0;
  bool root_object_ = false;
  bool inside_ = false;
  std::string member_;
  std::set<std::string> names_;
  std::optional<std::string> first_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = lh::util::parse_payload_object(text, "bytes");
  auto dom = lh::util::parse_json(text);
  if (streamed.has_value() != dom.has_value()) std::abort();
  if (!dom || !dom->is_object()) return 0;
  RepeatedFields repeated;
  if (!Json::sax_parse(text, &repeated) || repeated.found != streamed->repeated_fields)
    std::abort();
  auto it = dom->find("bytes");
  if (it == dom->end() || !it->is_array()) {
    if (streamed->streamed) std::abort();
    return 0;
  }
  if (!streamed->streamed) std::abort();
  bool all_bytes = true;
  std::vector<std::uint8_t> expected;
  for (const auto& e : *it) {
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
      expected.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() && e.get<std::int64_t>() == 0) {
      expected.push_back(0);
    } else {
      all_bytes = false;
      break;
    }
  }
  const auto& got = *streamed->streamed;
  if (all_bytes != got.has_value()) std::abort();
  if (all_bytes && *got != expected) std::abort();
  return 0;
}
