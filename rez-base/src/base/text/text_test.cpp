#include "base/text/percent.hpp"
#include "base/text/digits.hpp"
#include "base/text/glob.hpp"
#include "base/text/text.hpp"
#include "base/text/utf16.hpp"

#include <gtest/gtest.h>

namespace t = rez::text;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Text, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // The Unicode standard's own example: F1 80 80 is one subpart, E1 80 another, C2 a third.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                       // overlong lead bytes are never a start
      {"\xE0\x80\xAF", R + R + R},               // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF0\x9F\x98", R},                       // truncated 4-byte at the end
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xFF", R},
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},   // valid stays
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(t::valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(t::valid_utf8(t::lossy_utf8(c.in)));
  }
}

TEST(Text, Utf16LittleEndianDecoding) {
  using namespace std::string_literals;
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"h\0i\0"s, "hi"},
      {"\xe9\0"s, "\u00e9"},
      {"\x3d\xd8\x00\xde"s, "\U0001F600"},          // a surrogate pair
      {"\x3d\xd8" "a\0"s, "\uFFFDa"},               // a high surrogate alone
      {"\x00\xdc"s, "\uFFFD"},                       // a low surrogate alone
      {"a\0b"s, "a"},                                // the odd byte is left
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t::utf16le_to_string(c.bytes), c.text) << c.text;
}

TEST(Text, ValidityPastLongAsciiRuns) {
  const std::string ascii(21, 'a');
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {ascii, true},
      {ascii + "\xFF", false},
      {ascii + "\u00E9" + ascii + "\U0001F600" + ascii, true},
      {ascii + "\xE2\x82" + ascii, false},
      {ascii.substr(0, 8) + "\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t::valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
}

TEST(Text, DecodeEncodeRoundTrip) {
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\uFFFF', U'\U0001F600', U'\U0010FFFF'}) {
    const std::string s = t::encode_utf8(cp);
    const t::Decoded d = t::decode_step(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.len, s.size());
  }
  EXPECT_EQ(t::encode_utf8(0xD800), R);
  EXPECT_EQ(t::decode_step("").len, 0u);
}

TEST(Text, ControlFreeRefusesC0DelAndC1) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"plain text, é and 😀", true}, {"a\tb", false},     {"a\nb", false},
      {"\x7f", false},      {"\xc2\x80", false},           {"\xc2\x9f", false}, {"\xc2\xa0", true},
      {std::string("a\0b", 3), false}, {"\xff", true},  // an ill-formed byte reads as U+FFFD
  };
  for (const auto& [s, free] : cases) EXPECT_EQ(t::control_free(s), free) << s;
}

TEST(Text, CountAndTruncateNeverSplit) {
  const std::string s = "a\u00E9\u20AC\U0001F600z";  // 1+2+3+4+1 bytes
  EXPECT_EQ(t::char_count(s), 5u);
  EXPECT_EQ(t::truncate_chars(s, 0), "");
  EXPECT_EQ(t::truncate_chars(s, 3), "a\u00E9\u20AC");
  EXPECT_EQ(t::truncate_chars(s, 4), "a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(t::truncate_chars(s, 99), s);
  EXPECT_EQ(t::char_count("\xE1\x80" "b"), 2u);  // one subpart + b
  // Long runs of ASCII between longer characters: counted, and cut at any character.
  const std::string ascii = "abcdefghijklmnopqrstu";  // 21
  const std::string mixed = ascii + "\u00E9" + ascii + "\xE1\x80" + ascii;  // 21 + 1 + 21 + 1 + 21
  EXPECT_EQ(t::char_count(mixed), 65u);
  for (std::size_t n : {0u, 5u, 8u, 16u, 21u, 22u, 23u, 30u, 43u, 44u, 64u, 65u, 99u}) {
    std::string want;
    for (std::size_t i = 0, at = 0; i < n && at < mixed.size(); ++i) {
      const std::size_t len = at == 21 ? 2 : at == 44 ? 2 : 1;  // é is 2 bytes, the cut E1 80 is one character of 2
      want += mixed.substr(at, len);
      at += len;
    }
    EXPECT_EQ(t::truncate_chars(mixed, n), want) << n;
  }
}

TEST(Text, ByteCutsKeepWholeCharacters) {
  const std::string s = "a\u00E9\u20AC\U0001F600z";  // bytes: a | C3 A9 | E2 82 AC | F0 9F 98 80 | z
  struct Case {
    std::size_t n;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {0, "", ""},
      {1, "a", "z"},
      {2, "a", "z"},                              // é would be split: back to "a"; the emoji's tail: forward to "z"
      {3, "a\u00E9", "z"},
      {5, "a\u00E9", "\U0001F600z"},
      {6, "a\u00E9\u20AC", "\U0001F600z"},
      {9, "a\u00E9\u20AC", "\u20AC\U0001F600z"},
      {10, "a\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600z"},
      {11, "a\u00E9\u20AC\U0001F600z", "a\u00E9\u20AC\U0001F600z"},
      {99, "a\u00E9\u20AC\U0001F600z", "a\u00E9\u20AC\U0001F600z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::prefix_bytes(s, c.n), c.prefix) << c.n;
    EXPECT_EQ(t::suffix_bytes(s, c.n), c.suffix) << c.n;
  }
}

// A bounded output buffer keeps its last lines, never half a character.
TEST(Text, KeepTailCutsAtALineAfterACharacterBoundary) {
  struct Case {
    const char* buf;
    std::size_t max;
    const char* kept;
    bool cut;
  } cases[] = {
      {"0123456789", 10, "0123456789", false},
      {"0123456789", 11, "0123456789", false},
      {"aaa\nbbb\nccc", 5, "ccc", true},        // the cut falls in bbb: after its line feed
      {"aaa\nbbb\nccc", 4, "ccc", true},        // on the line feed itself: just after it
      {"aaa\nbbb\n", 2, "", true},              // the only line feed left is the last byte
      {"abcdefgh", 3, "fgh", true},              // no line feed: at the cut point
      {"a\u20ACbc", 3, "\u20ACbc", true},        // inside the euro sign: back to its first byte
      {"\u20AC\u20AC", 2, "\u20AC", true},        // back as far as the character starts
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    std::string buf = c.buf;
    EXPECT_EQ(t::keep_tail(buf, c.max), c.cut) << c.buf << " " << c.max;
    EXPECT_EQ(buf, c.kept) << c.buf << " " << c.max;
  }
  std::string plain(100, 'x');
  ASSERT_TRUE(t::keep_tail(plain, 40));
  EXPECT_EQ(plain.size(), 40u) << "without a line feed at least the limit is kept";
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"\u3000 x y\u00A0\t", "x y", "x y\u00A0\t", "\u3000 x y"},
      {"\u2003\n", "", "", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\u0085a\u2028", "a", "a\u2028", "\u0085a"},
      // A tail of ASCII white space after other characters, broken sequences among them.
      {"x\u3000 \t", "x", "x\u3000 \t", "x"},
      {"\xC2 ", "\xC2", "\xC2 ", "\xC2"},
      {"a\xE2\x80  ", "a\xE2\x80", "a\xE2\x80  ", "a\xE2\x80"},  // a cut U+2028 is not white space
      {"  \u2028", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::trim(c.in), c.both);
    EXPECT_EQ(t::trim_start(c.in), c.start);
    EXPECT_EQ(t::trim_end(c.in), c.end);
  }
  EXPECT_EQ(t::trim_ascii("\u00A0 a "), "\u00A0 a");
}

TEST(Text, LowerIsFullAndLanguageIndependent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC", "abc"},
      {"\u0130stanbul", "i\u0307stanbul"},  // I with dot: full mapping gives i + combining dot
      {"I", "i"},                           // no Turkish dotless i
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3A", "\u03C3a"},
      {"STRASSE \u1E9E", "strasse \u00DF"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::to_lower(c.in), c.out) << c.in;
  EXPECT_EQ(t::to_upper("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(t::to_lower("A\xFF"), "a" + R);
}

TEST(Text, NfcComposes) {
  EXPECT_EQ(t::nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(t::nfc("A\u030A\u0323"), "\u1EA0\u030A");  // canonical reordering then composition
  EXPECT_EQ(t::nfc("\u00E9"), "\u00E9");
  EXPECT_FALSE(t::is_nfc("e\u0301"));
  EXPECT_TRUE(t::is_nfc("\u00E9 plain"));
  EXPECT_EQ(t::nfc("\u212B"), "\u00C5");  // Angstrom sign to A with ring
}

TEST(Text, Properties) {
  struct Case {
    char32_t c;
    bool alpha, numeric, space;
  } cases[] = {
      {U'a', true, false, false},     {U'\u00E9', true, false, false}, {U'5', false, true, false},
      {U'\u2167', true, true, false},  // Roman numeral eight: Nl and Alphabetic
      {U'\u00BD', false, true, false},  // vulgar fraction: No
      {U'\u0663', false, true, false},  // Arabic-Indic digit
      {U'_', false, false, false},    {U'\u3000', false, false, true}, {U'\u00A0', false, false, true},
      {U'\u0345', true, false, false},  // combining ypogegrammeni is Alphabetic though Mn
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::is_alphabetic(c.c), c.alpha) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(t::is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(t::is_alphanumeric(c.c), c.alpha || c.numeric);
    EXPECT_EQ(t::is_whitespace(c.c), c.space);
  }
  // ASCII: tab to carriage return and space only (the file and unit
  // separators are not White_Space); next line, just past ASCII, is.
  for (char32_t c = 0; c < 0x80; ++c)
    EXPECT_EQ(t::is_whitespace(c), c == 0x20 || (c >= 0x09 && c <= 0x0D)) << std::hex << static_cast<unsigned>(c);
  EXPECT_TRUE(t::is_whitespace(U'\u0085'));
}

TEST(Text, ParseIntInReadsExactlyTheRange) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string s;
    std::size_t start, end;
    std::optional<std::int64_t> v;
  } cases[] = {
      {"ab123cd", 2, 5, 123},
      {"+7", 0, 2, 7},
      {"-0042", 0, 5, -42},
      {"9223372036854775807", 0, 19, INT64_MAX},
      {"-9223372036854775808", 0, 20, INT64_MIN},
      {"9223372036854775808", 0, 19, std::nullopt},
      {"-9223372036854775809", 0, 20, std::nullopt},
      {"12", 1, 1, std::nullopt},   // empty
      {"12", 2, 1, std::nullopt},   // reversed
      {"12", 0, 3, std::nullopt},   // past the end
      {"+", 0, 1, std::nullopt},
      {"1 2", 0, 3, std::nullopt},
      {" 12", 0, 3, std::nullopt},
      {e + "12", 1, 4, std::nullopt},  // starts inside a character
      {"1" + e, 0, 2, std::nullopt},   // ends inside one
      {e + "12", 2, 4, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rez::text::parse_int_in(c.s, c.start, c.end), c.v) << c.s << " [" << c.start << "," << c.end << ")";
}

TEST(Text, AnUnsignedNumberIsTheWholeTextWithAtMostAPlus) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"17", 17},
      {"+17", 17},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rez::text::parse_u64(in), want) << in;
}

// A number under a bound: the fault of the first thing that goes wrong,
// read from the left.
TEST(Text, ReadUnsignedNamesTheFirstFault) {
  using F = rez::text::UnsignedFault;
  struct Case {
    std::string_view in;
    std::uint64_t max;
    std::optional<F> fault;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"255", 255, std::nullopt, 255},
      {"+0255", 255, std::nullopt, 255},
      {"256", 255, F::TooLarge, 0},
      {"", 255, F::Empty, 0},
      {"+", 255, F::InvalidDigit, 0},
      {"-1", 255, F::InvalidDigit, 0},
      {"2x", 255, F::InvalidDigit, 0},
      {"9999x", 255, F::TooLarge, 0},  // past the bound before the letter
      {"4294967295", 4294967295u, std::nullopt, 4294967295u},
      {"4294967296", 4294967295u, F::TooLarge, 0},
      {"18446744073709551616", UINT64_MAX, F::TooLarge, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t out = 0;
    EXPECT_EQ(rez::text::read_unsigned(c.in, c.max, out), c.fault) << c.in;
    if (!c.fault) EXPECT_EQ(out, c.value) << c.in;
  }
  std::uint64_t out = 0;
  EXPECT_EQ(rez::text::read_digits("", 9, out), F::InvalidDigit);
  EXPECT_EQ(rez::text::read_digits("+1", 9, out), F::InvalidDigit);
}

TEST(Text, PercentEncodeKeepsOnlyTheUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d=e&f#g", "a%20b%2Fc%3Fd%3De%26f%23g"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"%41", "%2541"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rez::text::percent_encode(in), want) << in;
}

TEST(Text, ALoneHighByteIsSeenAtAnyLengthOrPlace) {
  // ASCII is taken as NFC without a look further; a lone high byte is no
  // UTF-8 and so no NFC. Lengths about the ASCII test's word and block
  // steps, one high byte at each place in turn, in a view that does not
  // start on a word.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 130u}) {
    std::string text(len + 1, 'a');
    const std::string_view view(text.data() + 1, len);
    EXPECT_TRUE(t::is_nfc(view)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        text[at + 1] = high;
        EXPECT_FALSE(t::is_nfc(view)) << len << " at " << at;
      }
      text[at + 1] = '\x7F';
      EXPECT_TRUE(t::is_nfc(view)) << len << " at " << at;
      text[at + 1] = 'a';
    }
    text[0] = '\x80';  // a high byte just before the view is not in it
    EXPECT_TRUE(t::is_nfc(view)) << len;
  }
}

TEST(Text, FirstNonemptyLineSkipsBlankLinesAndTrims) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\n\n\n", ""},
      {"  \r\n\t\r\n", ""},
      {"\n \r\n  first  \r\nsecond\n", "first"},
      {"only", "only"},
      {"\r\n\xE2\x80\x83x y\xE2\x80\x83\n", "x y"},  // an em space is white space too
      {"last line without a break\n", "last line without a break"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::first_nonempty_line(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, TakeLineTakesOneLineOffTheFront) {
  std::string_view rest = "a\r\n\nb\rc\nlast";
  std::vector<std::string> lines;
  while (!rest.empty()) lines.emplace_back(t::take_line(rest));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));
  std::string_view one = "x\n";
  EXPECT_EQ(t::take_line(one), "x");
  EXPECT_TRUE(one.empty());
}

TEST(Text, SingleQuoteMakesOneShellWord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$(rm -rf x); `y` \\ \"z\"", "'$(rm -rf x); `y` \\ \"z\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::single_quote(c.in), c.out) << c.in;
}

TEST(Text, ReplaceAllLeftToRightWithoutOverlaps) {
  struct Case {
    std::string in, what, with, out;
  } cases[] = {
      {"a$b$", "$", "$$", "a$$b$$"}, {"aaa", "aa", "b", "ba"}, {"abc", "", "x", "abc"},
      {"", "a", "b", ""},            {"x;y", ";", "\\;", "x\\;y"}, {"%%d%%", "%%", "%", "%d%"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::replace_all(c.in, c.what, c.with), c.out) << c.in << " " << c.what;
}

TEST(TextGlob, GitWildcardsAndStarsThatWouldBacktrackForever) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  } cases[] = {
      {"*.ts", "a.ts", true},      {"*.ts", "src/a.ts", false}, {"**/*.ts", "a.ts", true},
      {"**/*.ts", "x/y/a.ts", true}, {"a/**", "a/b/c", true},   {"[^.]*", ".x", false},
      {"[", "[", true},            {"a\\?", "a?", true},        {"a\\?", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t::glob_match(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  // Stars that make plain backtracking exponential: patterns can be outside
  // input, and one must not stall its caller.
  const std::string stars = [] {
    std::string p;
    for (int i = 0; i < 14; ++i) p += "*a";
    return p;
  }();
  const std::string name(60, 'a');
  EXPECT_FALSE(t::glob_match(stars + "*b", name));
  EXPECT_TRUE(t::glob_match(stars, name));
  EXPECT_FALSE(t::glob_match("**/" + stars + "*b", "x/y/" + name));
  EXPECT_FALSE(t::glob_match(stars + "/" + stars + "b", name + "/" + name));
}
