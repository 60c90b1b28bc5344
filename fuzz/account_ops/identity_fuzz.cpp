// Fuzzes the readers of outside text in sign-out and reply-draft scope: the stored paired-session
// record (which must survive a write and read back unchanged) and the /api/auth/me answer read by
// the identity tests. Input: the text itself, tried both as a stored record and as an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "site_api/answer.h"
#include "site_api/identity.h"
#include "site_api/paired_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace lh::site_api;
  if (auto record = parse_paired_session(text)) {
    if (!is_well_formed(*record)) std::abort();
    auto again = parse_paired_session(paired_session_json(*record));
    if (!again || paired_session_json(*again) != paired_session_json(*record)) std::abort();
  }
  if (auto answer = parse_json_bounded(text)) {
    const Credential c{"abcdefghijklmnop", "sid_1", "user_demo", "tenant_demo"};
    (void)paired_identity_matches(
        answer->is_object() && answer->contains("data") ? (*answer)["data"] : *answer, c);
    auto scope =
        derive_reply_draft_scope(*answer, "https://localhost", "key", "user_demo", "tenant_demo");
    if (scope && scope->size() != 64) std::abort();
  }
  return 0;
}
