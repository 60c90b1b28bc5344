// The shared Unicode text rules: strict UTF-8, character properties, trims, UTF-16 lengths and
// cuts that keep whole code points. ICU's own UTF-8 macros serve as the independent reference.
#include "util/unicode.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::util {
namespace {

using namespace std::string_literals;

// The all-ones size_t marks a table row whose text is not UTF-8; the Lengths test turns it into
// nullopt through its opt helper.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Renders each byte as two upper-case hex digits and a space, so "\xc3\xa9" becomes "C3 A9 ".
// Tests compare these strings instead of the raw bytes so that a failure prints invalid bytes
// readably.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // High nibble, then low nibble: 0xC3 >> 4 is 12, giving 'C', and 0xC3 & 15 is 3, giving '3'.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

// Reference encoder built on ICU's U8_APPEND. It returns an empty string when ICU reports an
// error; otherwise it returns exactly the bytes ICU wrote for the code point.
std::string utf8(char32_t cp) {
  // Four bytes is the longest UTF-8 sequence, so one code point always fits the buffer.
  std::string out(4, '\0');
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(out.data()), len, 4, static_cast<UChar32>(cp), error);
  if (error) return {};
  // U8_APPEND has advanced len by the bytes it wrote, for example 2 for U+00E9, so the resize
  // drops the unused NULs.
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Each valid row gives the decoded scalar and its byte length. Each invalid row has nullopt and
// length 0. Every invalid row holds just one bad sequence, so whole-string validity must match
// has_value.
TEST(NextCodePoint, DecodesOnlyStrictUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<char32_t> cp;
    std::size_t length;  // bytes consumed when decoded
  } cases[] = {
      {"ascii", "a", U'a', 1},
      {"nul", "\0"s, U'\0', 1},
      {"delete", "\x7f", 0x7F, 1},
      {"smallest two-byte", "\xc2\x80", 0x80, 2},
      {"e acute", "\xc3\xa9", 0xE9, 2},
      {"largest two-byte", "\xdf\xbf", 0x7FF, 2},
      {"smallest three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"euro", "\xe2\x82\xac", 0x20AC, 3},
      {"before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"after surrogates", "\xee\x80\x80", 0xE000, 3},
      {"byte order mark", "\xef\xbb\xbf", 0xFEFF, 3},
      {"largest three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
      {"smallest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"emoji", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"largest code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"stops after one", "ab", U'a', 1},
      {"overlong nul", "\xc0\x80", std::nullopt, 0},
      {"overlong space", "\xc0\xa0", std::nullopt, 0},
      {"overlong two-byte C1", "\xc1\xbf", std::nullopt, 0},
      {"overlong three-byte", "\xe0\x9f\xbf", std::nullopt, 0},
      {"overlong three-byte nul", "\xe0\x80\x80", std::nullopt, 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", std::nullopt, 0},
      {"high surrogate", "\xed\xa0\x80", std::nullopt, 0},
      {"low surrogate", "\xed\xbf\xbf", std::nullopt, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 0},
      {"lead F5", "\xf5\x80\x80\x80", std::nullopt, 0},
      {"lead FF", "\xff", std::nullopt, 0},
      {"stray continuation", "\x80", std::nullopt, 0},
      {"truncated two-byte", "\xc3", std::nullopt, 0},
      {"truncated three-byte", "\xe2\x82", std::nullopt, 0},
      {"truncated four-byte", "\xf0\x9f\x98", std::nullopt, 0},
      {"ascii inside three-byte", "\xe2\x41\xac", std::nullopt, 0},
      {"lead inside four-byte", "\xf0\x9f\xc3\xa9", std::nullopt, 0},
  };
  // Every row starts decoding at position 0. The "stops after one" row shows that one call
  // consumes one code point even when more follow.
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.bytes, pos), c.cp) << c.name;
    // A failed decode must not move pos, so the caller still points at the offending byte.
    EXPECT_EQ(pos, c.cp ? c.length : 0) << c.name << ": a failure leaves the position";
    EXPECT_EQ(is_valid_utf8(c.bytes), c.cp.has_value()) << c.name;
  }
}

// Decoding starts at pos, not at 0. From 1 it reads the two-byte e acute to 3, then the emoji to
// 7, which is text.size(). At the end it yields nullopt and leaves pos at 7. Starting at 2 lands
// on a continuation byte, which fails and leaves pos at 2.
TEST(NextCodePoint, StartsAtThePositionAndStopsAtTheEnd) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";
  std::size_t pos = 1;
  EXPECT_EQ(next_code_point(text, pos), U'\u00e9');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_code_point(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, text.size());
  pos = 2;  // inside the e acute
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
}

// Every sequence of up to three bytes, and four-byte sequences over all first trail bytes, read
// exactly as ICU's strict decoder reads them.
TEST(NextCodePoint, AgreesWithIcuOnEverySequenceOfUpToThreeBytes) {
  // Only the first five mismatches are reported, since millions of sequences are compared.
  std::size_t mismatches = 0;
  auto compare = [&](const std::string& bytes) {
    std::size_t pos = 0;
    const auto ours = next_code_point(bytes, pos);
    std::int32_t i = 0;
    UChar32 theirs = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(bytes.data()), i,
            static_cast<std::int32_t>(bytes.size()), theirs);
    // ICU's U8_NEXT yields a negative value for an ill-formed sequence; in that case ours must be
    // nullopt. Otherwise both must give the same code point and consume the same number of bytes
    // (pos against i).
    const bool same = theirs < 0 ? !ours
                                 : ours && *ours == static_cast<char32_t>(theirs) &&
                                       pos == static_cast<std::size_t>(i);
    if (!same && ++mismatches <= 5) ADD_FAILURE() << hex(bytes);
  };
  // Covers all 256 single bytes and all 65536 pairs. Three-byte runs are tried only for leads 0xC0
  // and up, which gives 64 * 65536 sequences. Four-byte runs are tried only for leads 0xF0 and up,
  // each with four probe bytes.
  for (int a = 0; a < 256; ++a) {
    compare(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      compare({static_cast<char>(a), static_cast<char>(b)});
      // A first byte below 0xC0 is ASCII, which decodes alone, or a continuation byte, which fails
      // at once. Longer inputs after it therefore add nothing.
      if (a < 0xC0) continue;  // a sequence cannot start with these
      for (int c = 0; c < 256; ++c) {
        compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        if (a < 0xF0) continue;
        // The probe bytes 0x7F and 0xC0 sit just outside the continuation range 0x80..0xBF, and
        // 0x80 and 0xBF are its two ends.
        for (char d : {'\x7f', '\x80', '\xbf', '\xc0'})
          compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), d});
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Each scalar value is encoded by ICU and must decode back to itself, consuming the whole
// encoding. Surrogates are skipped because they are not scalar values.
TEST(NextCodePoint, RoundTripsEveryScalarValue) {
  std::size_t failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string bytes = utf8(cp);
    std::size_t pos = 0;
    // A failed decode yields nullopt, which is never equal to cp, so it also counts as a failure.
    if ((next_code_point(bytes, pos) != cp || pos != bytes.size()) && ++failures <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(failures, 0u);
}

TEST(AppendUtf8, WritesWhatIcuWritesForEveryScalarValue) {
  std::size_t failures = 0;
  // The "x" prefix, restored by resize(1) on each pass, checks that append_utf8 adds to the string
  // rather than replacing it.
  std::string out = "x";
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    out.resize(1);
    append_utf8(out, cp);
    if (out.substr(1) != utf8(cp) && ++failures <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << ": " << hex(out);
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(out.front(), 'x');  // appended, not overwritten
}

TEST(CharacterClasses, WhiteSpaceIsExactlyTheUnicodeList) {
  const std::vector<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  // The scan covers the whole code space in ascending order, so found must equal the sorted list
  // exactly, with nothing extra and nothing missing.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
    if (is_white_space(cp)) found.push_back(cp);
  EXPECT_EQ(found, listed);
  // Look-alikes that are not white space.
  for (char32_t cp : std::initializer_list<char32_t>{0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF,
                                                     0x110000, 0xFFFFFFFF})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

// Per the rows, alphabetic includes letters, letter numbers (Nl), spacing marks and U+0345, but
// not the plain combining acute. Numeric spans Nd, Nl and No. Control covers only C0, DEL and C1;
// format characters and the line separator are not control.
TEST(CharacterClasses, AlphabeticNumericAndControl) {
  struct Case {
    const char* name;
    char32_t cp;
    bool alphabetic, numeric, control;
  } cases[] = {
      {"a", U'a', true, false, false},
      {"Z", U'Z', true, false, false},
      {"0", U'0', false, true, false},
      {"9", U'9', false, true, false},
      {"underscore", U'_', false, false, false},
      {"space", U' ', false, false, false},
      {"e acute", 0xE9, true, false, false},
      {"feminine ordinal (Lo)", 0xAA, true, false, false},
      {"modifier h (Lm)", 0x2B0, true, false, false},
      {"greek alpha", 0x3B1, true, false, false},
      {"cyrillic zhe", 0x416, true, false, false},
      {"arabic beh", 0x628, true, false, false},
      {"hiragana a", 0x3042, true, false, false},
      {"cjk one (a letter)", 0x4E00, true, false, false},
      {"devanagari vowel sign aa (Mc)", 0x93E, true, false, false},
      {"combining ypogegrammeni (Mn, alphabetic)", 0x345, true, false, false},
      {"combining acute (Mn)", 0x301, false, false, false},
      {"roman numeral one (Nl)", 0x2160, true, true, false},
      {"ideographic zero (Nl)", 0x3007, true, true, false},
      {"arabic-indic three (Nd)", 0x663, false, true, false},
      {"devanagari zero (Nd)", 0x966, false, true, false},
      {"fullwidth one (Nd)", 0xFF11, false, true, false},
      {"superscript two (No)", 0xB2, false, true, false},
      {"one half (No)", 0xBD, false, true, false},
      {"circled one (No)", 0x2460, false, true, false},
      {"tamil one hundred (No)", 0xBF1, false, true, false},
      {"mathematical bold A (astral)", 0x1D400, true, false, false},
      {"mathematical bold zero (astral Nd)", 0x1D7CE, false, true, false},
      {"deseret capital long i (astral)", 0x10400, true, false, false},
      {"emoji", 0x1F600, false, false, false},
      {"nul", 0x0, false, false, true},
      {"unit separator", 0x1F, false, false, true},
      {"tilde", 0x7E, false, false, false},
      {"delete", 0x7F, false, false, true},
      {"next line", 0x85, false, false, true},
      {"application program command", 0x9F, false, false, true},
      {"no-break space", 0xA0, false, false, false},
      {"left-to-right mark (Cf)", 0x200E, false, false, false},
      {"line separator", 0x2028, false, false, false},
      {"beyond Unicode", 0x110000, false, false, false},
  };
  // The three properties are checked independently, so a code point such as U+2160 can be both
  // alphabetic and numeric.
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << c.name;
    EXPECT_EQ(is_numeric(c.cp), c.numeric) << c.name;
    EXPECT_EQ(is_control(c.cp), c.control) << c.name;
  }
}

// trimmed is the expected view after removing white space code points from both ends.
// has_white_space tells whether any white space appears anywhere in the text.
TEST(TrimWhiteSpace, BothEndsByTheWhiteSpaceProperty) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    bool has_white_space;
  } cases[] = {
      {"empty", "", "", false},
      {"only ascii white space", " \t\r\n\v\f", "", true},
      {"ascii both ends", "  a b\t", "a b", true},
      {"nothing to trim", "ab", "ab", false},
      {"no-break space", "\xc2\xa0x\xc2\xa0", "x", true},
      {"next line", "\xc2\x85x\xc2\x85", "x", true},
      {"ideographic space", "\xe3\x80\x80x\xe3\x80\x80", "x", true},
      {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x", true},
      {"ogham space mark", "\xe1\x9a\x80x", "x", true},
      {"mixed run", " \xe2\x80\x83\t\xc2\xa0x y\xe2\x80\xaf\xe2\x81\x9f ", "x y", true},
      {"inner white space stays", "a\xc2\xa0\xe3\x80\x80z", "a\xc2\xa0\xe3\x80\x80z", true},
      {"zero-width space is kept", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", false},
      {"byte order mark is kept", "\xef\xbb\xbfx\xef\xbb\xbf", "\xef\xbb\xbfx\xef\xbb\xbf", false},
      {"mongolian vowel separator is kept", "\xe1\xa0\x8ex", "\xe1\xa0\x8ex", false},
      {"combining mark stays with its base", "e\xcc\x81 ", "e\xcc\x81", true},
      {"combining mark after a space", " \xcc\x81", "\xcc\x81", true},
      {"astral at the end", " \xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"overlong space is not white space", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", false},
      {"bad byte stops the leading trim", "\xff a ", "\xff a", true},
      {"bad byte stops the trailing trim", " a\xe3\x80", "a\xe3\x80", true},
      {"stray continuation bytes", " \x80\x80\x80\x80 ", "\x80\x80\x80\x80", true},
      {"continuation bytes before white space", "\x80\xe3\x80\x80", "\x80", true},
      {"white space after a bad byte is found",
       "a\xc3"
       "b c",
       "a\xc3"
       "b c",
       true},
  };
  // Per the rows, an invalid byte or truncated sequence halts trimming from that side. An overlong
  // space is not white space. A trailing trim still finds the real start of the last code point
  // when stray continuation bytes come before it, as "\x80\xe3\x80\x80" shows, trimming to "\x80".
  for (const auto& c : cases) {
    const auto got = trim_white_space(c.text);
    EXPECT_EQ(hex(got), hex(c.trimmed)) << c.name;
    // The result must be a subview of the input rather than a copy. An empty result may point
    // anywhere, so it is exempt.
    EXPECT_TRUE(got.empty() || (got.data() >= c.text.data() &&
                                got.data() + got.size() <= c.text.data() + c.text.size()))
        << c.name << ": a view into the text";
    // The last row shows has_white_space scans past an invalid byte and still finds the later
    // space.
    EXPECT_EQ(has_white_space(c.text), c.has_white_space) << c.name;
  }
}

// Code points above U+FFFF count two UTF-16 units and all others count one. For "a", emoji, "z"
// that gives 1 + 2 + 1 = 4 units and 3 code points. Any invalid input yields nullopt for both
// counts, including UTF-8-encoded surrogates.
TEST(Lengths, Utf16UnitsAndCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t utf16;  // kNone: not UTF-8
    std::size_t code_points;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 3},
      {"two-byte", "\xc3\xa9", 1, 1},
      {"three-byte", "\xe2\x82\xac", 1, 1},
      {"U+FFFF", "\xef\xbf\xbf", 1, 1},
      {"U+10000 counts two", "\xf0\x90\x80\x80", 2, 1},
      {"emoji counts two", "a\xf0\x9f\x98\x80z", 4, 3},
      {"U+10FFFF counts two", "\xf4\x8f\xbf\xbf", 2, 1},
      {"combining mark counts alone", "e\xcc\x81", 2, 2},
      {"nul counts", "\0\0"s, 2, 2},
      {"bad byte", "a\xff", kNone, kNone},
      {"truncated", "a\xe2\x82", kNone, kNone},
      {"overlong", "\xc1\x81", kNone, kNone},
      {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", kNone, kNone},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kNone, kNone},
  };
  // Maps the kNone marker to nullopt so that rows compare directly with the optional results.
  auto opt = [](std::size_t n) { return n == kNone ? std::nullopt : std::optional(n); };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_length(c.text), opt(c.utf16)) << c.name;
    EXPECT_EQ(code_point_count(c.text), opt(c.code_points)) << c.name;
  }
}

// Each cut returns the longest prefix of whole code points that fits max in its unit, and halts
// before the first invalid byte. For "a", emoji, "b" with a UTF-16 max of 2: "a" uses 1, and the
// emoji would bring the total to 3, so only "a" is kept. Cuts are by code point, so a combining
// mark can be cut from its base.
TEST(Cuts, LongestPrefixOfWholeCodePoints) {
  enum Unit { Utf16, Bytes, CodePoints };
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    Unit unit;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"utf16 ascii shorter", Utf16, "abc", 2, "ab"},
      {"utf16 ascii fits", Utf16, "abc", 5, "abc"},
      {"utf16 zero", Utf16, "abc", 0, ""},
      {"utf16 astral needs two", Utf16, "a" + emoji + "b", 2, "a"},
      {"utf16 astral fits", Utf16, "a" + emoji + "b", 3, "a" + emoji},
      {"utf16 lone astral", Utf16, emoji, 1, ""},
      {"utf16 bmp letters count one", Utf16, "\xc3\xa9\xe2\x82\xac", 2, "\xc3\xa9\xe2\x82\xac"},
      {"utf16 180 with astral last", Utf16, std::string(179, 'a') + emoji, 180,
       std::string(179, 'a')},
      {"utf16 exactly 180", Utf16, std::string(178, 'a') + emoji + "b", 180,
       std::string(178, 'a') + emoji},
      {"utf16 stops at a bad byte", Utf16,
       "ab\xff"
       "cd",
       10, "ab"},
      {"bytes two-byte not split", Bytes, "a\xc3\xa9", 2, "a"},
      {"bytes three-byte not split", Bytes, "a\xe2\x82\xac", 3, "a"},
      {"bytes three-byte fits", Bytes, "a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
      {"bytes astral not split", Bytes, emoji + "x", 3, ""},
      {"bytes astral fits", Bytes, emoji + "x", 4, emoji},
      {"bytes combining mark cut from its base", Bytes, "e\xcc\x81", 2, "e"},
      {"bytes stops at a truncated sequence", Bytes, "ab\xe2\x82", 10, "ab"},
      {"code points astral counts one", CodePoints, emoji + emoji + emoji, 2, emoji + emoji},
      {"code points mixed", CodePoints, "a\xc3\xa9z", 2, "a\xc3\xa9"},
      {"code points stops at an overlong", CodePoints, "a\xc0\xafz", 5, "a"},
  };
  for (const auto& c : cases) {
    const auto got = c.unit == Utf16   ? cut_to_utf16_units(c.text, c.max)
                     : c.unit == Bytes ? cut_to_bytes(c.text, c.max)
                                       : cut_to_code_points(c.text, c.max);
    EXPECT_EQ(hex(got), hex(c.want)) << c.name;
    // Even an empty cut must point at the text's first byte, which shows it is a prefix view.
    EXPECT_EQ(got.data(), c.text.data()) << c.name << ": a prefix";
  }
}

// Every limit over texts mixing one- to four-byte code points: the cut is valid UTF-8, within
// the limit, and one more code point would not fit.
TEST(Cuts, NeverSplitAndNeverStopEarly) {
  // The texts mix one- to four-byte code points, including a combining mark, U+4E2D, U+10FFFF and
  // a no-break space.
  const std::vector<std::string> texts = {"plain ascii", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                          "\xf0\x9f\x98\x80\xf0\x9f\x98\x81x",
                                          "a\xcc\x81\xe4\xb8\xad\xf4\x8f\xbf\xbf\xc2\xa0"};
  for (const auto& text : texts) {
    // max runs from 0 to size + 1, so every limit is tried, including one beyond the whole text.
    // Byte size bounds the other two units.
    for (std::size_t max = 0; max <= text.size() + 1; ++max) {
      const struct {
        const char* unit;
        std::string_view cut;
        // size measures a cut in that cut's unit. The dereferences hold because is_valid_utf8 is
        // asserted before size is called.
        std::size_t (*size)(std::string_view);
      } cuts[] = {
          {"utf16", cut_to_utf16_units(text, max), [](auto s) { return *utf16_length(s); }},
          {"bytes", cut_to_bytes(text, max), [](auto s) { return s.size(); }},
          {"code points", cut_to_code_points(text, max),
           [](auto s) { return *code_point_count(s); }},
      };
      for (const auto& c : cuts) {
        ASSERT_TRUE(is_valid_utf8(c.cut)) << c.unit << " " << max << " " << hex(text);
        EXPECT_LE(c.size(c.cut), max) << c.unit << " " << max << " " << hex(text);
        // A cut that kept the whole text cannot have stopped early.
        if (c.cut.size() == text.size()) continue;
        // next is advanced past the code point following the cut, and the prefix through it must
        // exceed max. For the emoji, emoji, "x" text with a UTF-16 max of 3, the cut is the first
        // emoji (2 units), and adding the next one gives 4, which is greater than 3.
        std::size_t next = c.cut.size();
        ASSERT_TRUE(next_code_point(text, next));
        EXPECT_GT(c.size(std::string_view(text).substr(0, next)), max)
            << c.unit << " stopped early at " << max << " in " << hex(text);
      }
    }
  }
}

// all_code_points is true for empty text, false when any code point fails the predicate, and false
// on invalid UTF-8 even when the predicate accepts everything.
TEST(AllCodePoints, HoldsForValidTextWhoseEveryCharacterPasses) {
  auto letter = [](char32_t cp) { return is_alphabetic(cp); };
  EXPECT_TRUE(all_code_points("", letter));
  EXPECT_TRUE(all_code_points("abc\xc3\xa9\xe4\xb8\xad", letter));
  EXPECT_FALSE(all_code_points("ab1", letter));
  EXPECT_FALSE(all_code_points("ab\xff", [](char32_t) { return true; }));
}

}  // namespace
}  // namespace lh::util
