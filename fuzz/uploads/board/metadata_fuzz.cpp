// Fuzzes the reading of the metadata argument as the page sends it: the payload text, both
// argument forms, the value rules (file names by Unicode properties included), the request bodies
// and the board answer's item and access checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uploads/board/metadata.h"
#include "uploads/board/site_checks.h"
#include "uploads/form/attachment_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lh::board_upload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lh::form_upload::is_attachment_file_name(text);
  auto payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return 0;
  if (auto it = payload.find("metadata"); it != payload.end()) {
    if (auto m = read_board_metadata(*it)) {
      if (validate_board_metadata(*m)) {
        (void)board_reserve_body(*m).dump();
        (void)board_confirm_body(*m, m->file_name).dump();
      }
      if (auto board = payload.find("board"); board != payload.end()) {
        (void)check_board_access(*board, *m, true);
        (void)check_board_access(*board, *m, false);
      }
    }
  }
  return 0;
}
