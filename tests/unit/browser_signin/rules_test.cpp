// What a browser sign-in accepts: the page's e-mail hint and code, the browser address, the poll
// delay after a 429, and the site's hand-off answers.
#include <gtest/gtest.h>

#include "../site_api/fakes.h"
#include "browser_signin/handoff_answer.h"
#include "browser_signin/pairing_rules.h"
#include "util/rfc3339.h"

namespace lh::browser_signin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Prefix passed to check_handoff_request as the required start of poll_token; the match is exact
// and case-sensitive, so "HPT_" and "xyz_" below are refused.
constexpr char kPrefix[] = "hpt_";
// Fixed clock in milliseconds handed to check_handoff_request; every expiry window below is
// measured from it, and the sample request expires 120,000 ms after it.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

// The address is trimmed of leading and trailing whitespace, non-ASCII spaces included, before it
// is checked. It is then refused if it is empty, longer than 320 bytes, has no '@', or has inner
// whitespace, control bytes or invalid UTF-8 anywhere. Non-ASCII letters are kept as they are.
TEST(EmailHint, TrimsAndChecksTheAddress) {
  // 310 letters plus the 10 bytes of "@b.example" make exactly 320, the longest accepted.
  // Prefixing "a" makes 321, which is refused. Padding with spaces still passes, because the limit
  // applies after trimming.
  const std::string at320 = std::string(310, 'a') + "@b.example";
  ASSERT_EQ(at320.size(), 320u);
  struct Case {
    std::string email;
    // An empty optional means the address must be refused.
    std::optional<std::string> hint;  // none: refused
  } cases[] = {
      {"demo@lanternhook.test", "demo@lanternhook.test"},
      {" \t demo@lanternhook.test\u2003\u00a0", "demo@lanternhook.test"},
      {at320, at320},
      {"  " + at320 + "  ", at320},
      {"a" + at320, std::nullopt},
      {"demo@lanternhook.test\u00e9", "demo@lanternhook.test\u00e9"},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"demo.lanternhook.test", std::nullopt},
      {"demo @lanternhook.test", std::nullopt},
      {"demo\t@lanternhook.test", std::nullopt},
      {"demo\u2009@lanternhook.test", std::nullopt},
      {"demo\x01@lanternhook.test", std::nullopt},
      {"demo\x7f@lanternhook.test", std::nullopt},
      {"demo\u0085@lanternhook.test", std::nullopt},
      {"demo\u009f@lanternhook.test", std::nullopt},
      {"demo\xff@lanternhook.test", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hint = pairing_email_hint(c.email);
    if (c.hint) {
      // value_or turns an unexpected refusal into a readable mismatch instead of a throw.
      EXPECT_EQ(hint.value_or("<refused>"), *c.hint) << c.email;
    } else {
      ASSERT_FALSE(hint) << c.email;
      // Every refusal, whatever its cause, carries this single message.
      EXPECT_EQ(hint.error(), "Enter the email address you will use in your browser");
    }
  }
}

// Accepted forms are exactly six ASCII digits, or three digits, one dash and three digits. Refused
// forms include a dash in any other place or a doubled dash, spaces, letters, full-width digits
// and the empty string.
TEST(PairingCode, SixDigitsOrThreeDashThree) {
  for (std::string good : {"123456", "000000", "123-456", "999-000"})
    EXPECT_TRUE(is_valid_pairing_code(good)) << good;
  for (std::string bad : {"12345", "1234567", "123 456", "12-3456", "1234-56", "12-34-56",
                          "123--456", "-123456", "123456-", "12a456",
                          "\uff11\uff12\uff13\uff14"
                          "\uff15\uff16",
                          " 123456", ""})
    EXPECT_FALSE(is_valid_pairing_code(bad)) << bad;
}

// With no provider, or an empty one, the base leads straight to the settings page. "passkey" goes
// to the sign-in page, and the three social providers go to their start endpoints; both return to
// the percent-encoded "/settings/apps". Provider names match exactly, so a capital letter or
// trailing space is refused with the provider message.
TEST(BrowserAddress, ByProvider) {
  // Builds the optional explicitly so each table row holds a present provider value.
  auto some = [](const char* p) { return std::optional<std::string>(p); };
  struct Case {
    std::optional<std::string> provider;
    std::string want;
  } cases[] = {
      {std::nullopt, "https://localhost/settings/apps"},
      {some(""), "https://localhost/settings/apps"},
      {some("passkey"), "https://localhost/signin?method=passkey&redirectTo=%2Fsettings%2Fapps"},
      {some("google"),
       "https://localhost/api/auth/social/google/start?returnTo=%2Fsettings%2Fapps"},
      {some("linkedin"),
       "https://localhost/api/auth/social/linkedin/start?returnTo=%2Fsettings%2Fapps"},
      {some("microsoft"),
       "https://localhost/api/auth/social/microsoft/start?returnTo=%2Fsettings%2Fapps"},
      {some("Google"), "Choose a supported browser sign-in method"},
      {some("github"), "Choose a supported browser sign-in method"},
      {some("passkey "), "Choose a supported browser sign-in method"},
  };
  for (const auto& c : cases) {
    auto url = pairing_browser_url("https://localhost", c.provider);
    // A refusal is compared by its error text, so one table covers both outcomes.
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.provider.value_or("<none>");
  }
  // A base that does not parse as a URL gets the generic not-confirmed message, not the provider
  // message.
  EXPECT_EQ(pairing_browser_url("not a url", std::nullopt).error(),
            "Browser sign-in could not be confirmed. Start a new sign-in request.");
}

// Only plain decimal seconds, with at most one leading '+', are read, and the result is clamped to
// 2..120 s. Anything else falls back to 2 s. Examples: "1" rises to 2 s, "600" drops to 120 s, and
// the largest 64-bit value clamps to 120 s. One more than that no longer parses and falls back to
// 2 s.
TEST(RetryAfter, DelayTable) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds delay;
  } cases[] = {
      {std::nullopt, 2s},
      {"30", 30s},
      {"3", 3s},
      {"2", 2s},
      {"1", 2s},
      {"0", 2s},
      {"120", 120s},
      {"121", 120s},
      {"600", 120s},
      {"+45", 45s},
      {"18446744073709551615", 120s},
      {"18446744073709551616", 2s},  // does not fit 64 bits
      {"++45", 2s},
      {"-5", 2s},
      {" 30", 2s},
      {"30 ", 2s},
      {"3\t0", 2s},
      {"30.5", 2s},
      {"", 2s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 2s},
      {"3\x80", 2s},
  };
  // An absent header is passed as a null pointer.
  for (const auto& c : cases)
    EXPECT_EQ(retry_after_delay(c.value ? &*c.value : nullptr), c.delay)
        << c.value.value_or("<absent>");
}

// An empty value or one with a tab is returned unchanged. A value holding a 0x80 byte yields no
// token.
TEST(SessionTokenHeader, FirstReadableValueOnly) {
  EXPECT_EQ(session_token_header({}), std::nullopt);
  // Header names are matched without regard to case, and the first matching entry wins.
  EXPECT_EQ(session_token_header({{"X-Session-Token", "abc"}, {"x-session-token", "def"}}), "abc");
  EXPECT_EQ(session_token_header({{"x-session-token", ""}}), "");
  EXPECT_EQ(session_token_header({{"x-session-token", "a\tb"}}), "a\tb");
  EXPECT_EQ(session_token_header({{"x-session-token", "abc\x80"}}), std::nullopt);
}

// The status is judged before the body. 429 and 403 get their own messages even with a valid body,
// and any other non-2xx status gets the generic one. For 2xx, the body must be exactly one JSON
// object whose "ok" is the literal true and whose "data" is an object. Surrounding whitespace and
// key order do not matter. A trailing value, a byte-order mark or an empty body is refused.
TEST(HandoffEnvelope, StatusAndShape) {
  const std::string not_confirmed =
      "Browser sign-in could not be confirmed. Start a new sign-in request.";
  struct Case {
    int status;
    std::string body;
    std::string want;  // the data as JSON, or the error
  } cases[] = {
      {200, R"({"ok":true,"data":{"a":1}})", R"({"a":1})"},
      {201, R"( {"data":{},"ok":true} )", "{}"},
      {429, R"({"ok":true,"data":{}})",
       "Too many sign-in attempts. Wait a moment before trying again."},
      {403, R"({"ok":true,"data":{}})", "This account or plan cannot approve this app."},
      {401, R"({"ok":true,"data":{}})", not_confirmed},
      {500, "", not_confirmed},
      {302, "", not_confirmed},
      {200, R"({"ok":"true","data":{}})", not_confirmed},
      {200, R"({"ok":false,"error":{"code":"x","message":"y"}})", not_confirmed},
      {200, R"({"ok":true,"data":[]})", not_confirmed},
      {200, R"({"ok":true})", not_confirmed},
      {200, R"({"ok":true,"data":{}} {})", not_confirmed},
      {200, "\xEF\xBB\xBF{\"ok\":true,\"data\":{}}", not_confirmed},
      {200, "", not_confirmed},
  };
  for (const auto& c : cases) {
    auto data = read_handoff_body(c.status, c.body);
    // dump() is compact, so the expected data is written without spaces.
    EXPECT_EQ(data ? data->dump() : data.error(), c.want) << c.status << " " << c.body;
  }
}

// The body is read chunk by chunk and refused as soon as it passes 65,536 bytes.
TEST(HandoffEnvelope, BodyCapOnALiveAnswer) {
  // Builds a valid envelope padded with trailing spaces to exactly `size` bytes and served in
  // `chunk`-byte pieces. The JSON would still be valid, so only the size cap can refuse it. `size`
  // must be at least the envelope's length.
  auto answer_of = [](std::size_t size, std::size_t chunk) {
    std::string body = R"({"ok":true,"data":{}})";
    body += std::string(size - body.size(), ' ');
    site_api::testing::FakeAnswer a;
    // Empties the fake's chunk list so the answer serves only this body.
    a.chunks.clear();
    for (std::size_t at = 0; at < body.size(); at += chunk)
      a.chunks.push_back(body.substr(at, chunk));
    return site_api::testing::FakeResponse(a);
  };
  // Chunks smaller than, equal to and larger than the cap are tried. For 65,537 bytes the limit is
  // crossed in the 66th chunk of 1000, or inside the single chunk of 70000.
  for (std::size_t chunk : {std::size_t(1000), std::size_t(65536), std::size_t(70000)}) {
    auto fits = answer_of(65536, chunk);
    EXPECT_TRUE(read_handoff_answer(fits)) << chunk;
    auto over = answer_of(65537, chunk);
    EXPECT_FALSE(read_handoff_answer(over)) << chunk;
  }
  // A refused status is judged on the head: the body is never read.
  site_api::testing::FakeAnswer refused;
  refused.status = 429;
  site_api::testing::FakeResponse r(refused);
  EXPECT_EQ(read_handoff_answer(r).error(),
            "Too many sign-in attempts. Wait a moment before trying again.");
  // reads counts body reads on the fake. Zero shows the refusal came from the status alone.
  EXPECT_EQ(r.reads, 0);
  site_api::testing::FakeAnswer broken;
  // The fake breaks off mid-body, and a failed read is refused.
  broken.break_off = true;
  site_api::testing::FakeResponse b(broken);
  EXPECT_FALSE(read_handoff_answer(b));
}

// A valid handoff request: a 16-byte poll token (prefix plus 12), expiry 120 s after kNow, and an
// unknown key that must be ignored.
json request_data() {
  return {{"request_id", "hr_1"},
          {"poll_token", "hpt_0123456789ab"},
          {"match_number", 42},
          {"expires_at", "2027-01-15T08:02:00Z"},
          {"other", "ignored"}};
}

TEST(HandoffRequest, AcceptsTheDocumentedRanges) {
  auto checked = check_handoff_request(request_data(), kNow, kPrefix);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->request_id, "hr_1");
  EXPECT_EQ(checked->poll_token, "hpt_0123456789ab");
  EXPECT_EQ(checked->match_number, 42u);
  // The expiry text is also converted to milliseconds for later comparison.
  EXPECT_EQ(checked->expires_at_ms, kNow + 120'000);

  // Each case replaces one field of the valid sample. match_number must be a JSON integer from 10
  // to 99; 42.0 is refused because it parses as a float. expires_at must carry an explicit offset
  // and fall after kNow, but no more than 125,000 ms after it.
  struct Case {
    const char* name;
    json value;
    bool accepted;
  } cases[] = {
      {"match_number", 10, true},
      {"match_number", 99, true},
      {"match_number", 9, false},
      {"match_number", 100, false},
      {"match_number", -12, false},
      {"match_number", 42.5, false},
      {"match_number", json::parse("42.0"), false},
      {"match_number", "42", false},
      {"expires_at", "2027-01-15T08:02:05Z", true},  // exactly 125 s ahead
      {"expires_at", "2027-01-15T08:02:05.001Z", false},
      {"expires_at", "2027-01-15T08:00:00Z", false},  // now
      {"expires_at", "2027-01-15T08:00:00.001Z", true},
      {"expires_at", "2027-01-15T09:01:00+01:00", true},
      {"expires_at", "2027-01-15T08:01:00", false},
      {"expires_at", 1800000060000, false},
      {"request_id", "", false},
      {"request_id", std::string(300, 'r'), true},
      {"request_id", std::string(301, 'r'), false},
      {"request_id", "hr/1", false},
      {"request_id", 7, false},
      {"poll_token", "hpt_0123456789a", false},  // 15 bytes in all
      {"poll_token", "xyz_0123456789ab", false},
      {"poll_token", "HPT_0123456789ab", false},
      {"poll_token", "hpt_0123456789a+", false},
      {"poll_token", "hpt_" + std::string(8188, 'x'), true},
      {"poll_token", "hpt_" + std::string(8189, 'x'), false},
  };
  // request_id must be a string of 1 to 300 characters without '/'. poll_token must start with the
  // prefix, contain no '+', and be 16 to 8192 bytes long in total; 4 plus 8188 is exactly 8192.
  for (const auto& c : cases) {
    json data = request_data();
    data[c.name] = c.value;
    auto r = check_handoff_request(data, kNow, kPrefix);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << " = " << c.value.dump();
    if (!r) {
      // Every refused field gets the same generic message.
      EXPECT_EQ(r.error(), "Browser sign-in could not be confirmed. Start a new sign-in request.");
    }
  }
  // The page gets the text as the site wrote it, whatever its offset.
  json offset = request_data();
  // This offset names the instant 60 s after kNow.
  offset["expires_at"] = "2027-01-15T09:01:00+01:00";
  // The original text is kept beside the millisecond value, not rewritten in UTC.
  EXPECT_EQ(check_handoff_request(offset, kNow, kPrefix)->expires_at, "2027-01-15T09:01:00+01:00");
  // Dropping any one of the four required keys refuses the request.
  for (const char* missing : {"request_id", "poll_token", "match_number", "expires_at"}) {
    json data = request_data();
    data.erase(missing);
    EXPECT_FALSE(check_handoff_request(data, kNow, kPrefix)) << missing;
  }
}

// The status must be one of four exact lowercase strings. A different case, an unknown word, a
// non-string or a missing status yields nothing. The handoff code must be a string that passes
// is_valid_pairing_code.
TEST(PollAnswer, StatusAndCode) {
  struct Case {
    json data;
    std::optional<PairingState> state;
  } cases[] = {
      {{{"status", "pending"}}, PairingState::Pending},
      {{{"status", "approved"}}, PairingState::Approved},
      {{{"status", "denied"}}, PairingState::Denied},
      {{{"status", "expired"}}, PairingState::Expired},
      {{{"status", "Approved"}}, std::nullopt},
      {{{"status", "cancelled"}}, std::nullopt},
      {{{"status", 1}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = poll_answer_state(c.data);
    // Turns the expected result into an optional so refusal and state compare in one check.
    EXPECT_EQ(s ? std::optional(*s) : std::nullopt, c.state) << c.data.dump();
  }
  EXPECT_EQ(poll_handoff_code({{"handoff_code", "123-456"}}).value(), "123-456");
  for (json bad : {json{{"handoff_code", " 123456"}}, json{{"handoff_code", 123456}},
                   json{{"handoff_code", "12345"}}, json::object()})
    EXPECT_FALSE(poll_handoff_code(bad)) << bad.dump();
}

// token, sid, user.id and workspace.id must all be present strings; workspace.id becomes
// tenant_id. Extra keys and user.email are not checked here. The cases also refuse a 15-character
// token, a '+' in the token, a '.' in sid, and an empty workspace id.
TEST(RedeemAnswer, TheIssuedSessionMustBeComplete) {
  const json good = {{"token", "tok_ABCDEFGHIJKLMN.1"},
                     {"sid", "sid_1"},
                     {"user", {{"id", "user_demo"}, {"email", "x"}}},
                     {"workspace", {{"id", "tenant_demo"}}},
                     {"extra", true}};
  auto c = redeemed_credential(good);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "tok_ABCDEFGHIJKLMN.1");
  EXPECT_EQ(c->sid, "sid_1");
  EXPECT_EQ(c->user_id, "user_demo");
  EXPECT_EQ(c->tenant_id, "tenant_demo");
  // Returns a copy of the valid answer with one key set to a new value.
  auto with = [&](const char* key, json value) {
    json d = good;
    d[key] = std::move(value);
    return d;
  };
  // Returns a copy of the valid answer with one key removed.
  auto without = [&](const char* key) {
    json d = good;
    d.erase(key);
    return d;
  };
  for (const json& bad :
       {without("workspace"), without("token"), without("sid"), without("user"), with("sid", 12),
        with("token", "fifteen_chars_x"), with("token", "tok_ABCDEFGHIJKLMN+1"),
        with("sid", "sid.1"), with("user", "user_demo"), with("user", json{{"id", 7}}),
        with("workspace", json::array({"tenant_demo"})), with("workspace", json{{"id", ""}})})
    EXPECT_FALSE(redeemed_credential(bad)) << bad.dump();
}

}  // namespace
}  // namespace lh::browser_signin
