#include "common/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace baydock::common {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"ascii blanks and tabs", " \t abc \r\n", "abc"},
        {"no-break space and ideographic space", "\u00A0abc\u3000", "abc"},
        {"line and paragraph separators", "\u2028abc\u2029", "abc"},
        {"next line (U+0085) is white space", "\u0085abc\u0085", "abc"},
        {"zero width space is not White_Space", "\u200Babc", "\u200Babc"},
        {"inner white space stays", " a b ", "a b"},
        {"only white space", " \u00A0\t", ""},
        {"invalid byte is not white space", "\xFF ", "\xFF"},
        {"lone continuation byte at the end stays", "a\x80", "a\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trim(row.input), row.expected);
    }
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, Utf8ValidationRejectsSurrogatesOverlongsAndTruncation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("stra\xC3\x9F" "e \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("ab\xFF"));
}

TEST(Text, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFDb");
    // A truncated three-byte sequence is one subpart: one replacement.
    EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\uFFFDx");
    // Each byte of an overlong or surrogate sequence is its own subpart.
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\u00E9");
}

TEST(Text, UpperCaseIsFullUnicode) {
    EXPECT_EQ(to_upper("abc-1.2"), "ABC-1.2");
    EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(to_upper("\u00E9t\u00E9"), "\u00C9T\u00C9");
    EXPECT_EQ(to_upper("\uFB01"), "FI");  // the fi ligature expands
    EXPECT_EQ(to_upper("a\xFF"), "A\uFFFD");
}

TEST(Text, DecodesByCharsetWithByteOrderMarkDeciding) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string charset;
        std::string expected;
    };
    const Row rows[] = {
        {"no charset means utf-8", "a\tb\n", "", "a\tb\n"},
        {"utf-8 byte-order mark dropped", "\xEF\xBB\xBFx", "", "x"},
        {"utf-16le mark beats a latin-1 label", std::string("\xFF\xFEx\0y\0", 6), "iso-8859-1", "xy"},
        {"utf-16be mark", std::string("\xFE\xFF\0x\0\xE9", 6), "", "x\u00E9"},
        {"latin-1 label decodes high bytes", "caf\xE9", "ISO-8859-1", "caf\u00E9"},
        {"windows-1252 range through the latin-1 label", "\x80", "latin1", "\u20AC"},
        {"unknown label falls back to utf-8", "caf\xC3\xA9", "x-no-such-charset", "caf\u00E9"},
        {"bad utf-8 becomes replacement characters", "a\xFF", "utf-8", "a\uFFFD"},
        {"utf-16 without mark is little-endian", std::string("a\0", 2), "utf-16", "a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_with_charset(row.bytes, row.charset), row.expected);
    }
}

TEST(Text, FindsTheCharsetParameterOfAContentType) {
    EXPECT_EQ(content_type_charset("text/plain; charset=utf-16"), "utf-16");
    EXPECT_EQ(content_type_charset("text/plain;Charset=\"ISO-8859-1\";q=1"), "ISO-8859-1");
    EXPECT_EQ(content_type_charset("text/plain"), "");
    EXPECT_EQ(content_type_charset(""), "");
}

TEST(Text, DebugQuotingEscapesQuotesControlsAndNonPrintables) {
    EXPECT_EQ(debug_quoted(""), "\"\"");
    EXPECT_EQ(debug_quoted("Ov-Offline"), "\"Ov-Offline\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quoted("\t\r\n"), "\"\\t\\r\\n\"");
    EXPECT_EQ(debug_quoted(std::string("\0", 1)), "\"\\0\"");
    EXPECT_EQ(debug_quoted("\x07"), "\"\\u{7}\"");
    EXPECT_EQ(debug_quoted("\u200B"), "\"\\u{200b}\"");
    EXPECT_EQ(debug_quoted("caf\u00E9 x"), "\"caf\u00E9 x\"");
    EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
}

TEST(Text, EscapesControlCharactersAndLeavesPrintableUtf8AsItIs) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"plain text", "Pulling image 1/3: a/b:1", "Pulling image 1/3: a/b:1"},
        {"printable utf-8, a backslash and a blank stay", "caf\u00E9 \u65E5\u672C \\x1b \U0001F600",
         "caf\u00E9 \u65E5\u672C \\x1b \U0001F600"},
        {"a terminal title sequence", "1.0\x1b]0;pwned\x07", "1.0\\x1b]0;pwned\\x07"},
        {"a screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f"},
        {"C1 controls, CSI among them", "\u009B2J\u0085", "\\u{9b}2J\\u{85}"},
        {"the first code point past the C1 range stays", "\u00A0", "\u00A0"},
        {"bytes that are not utf-8", "caf\xE9 \xC0\xAF \xE2\x82", "caf\\xe9 \\xc0\\xaf \\xe2\\x82"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escape_control_characters(row.input), row.expected);
    }
}

TEST(Text, NamesWhyANameCannotStandOnOneLine) {
    struct Row {
        const char* name;
        std::string input;
        std::optional<std::string> fault;
    };
    const Row rows[] = {
        {"a plain name", "images/app.tar", std::nullopt},
        {"blanks, a backslash, stars and utf-8", " a\\b *c caf\u00E9 \u0085", std::nullopt},
        {"a line feed that forges a line", "f\n0000  /etc/hostname", "its name holds the control character \\n"},
        {"a trailing carriage return", "notes.txt\r", "its name holds the control character \\r"},
        {"an escape sequence", "\x1b]0;x\x07", "its name holds the control character \\x1b"},
        {"DEL", "a\x7F", "its name holds the control character \\x7f"},
        {"bytes that are not utf-8 come first", "caf\xE9\n", "its name is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(line_name_fault(row.input), row.fault);
    }
}

}  // namespace
}  // namespace baydock::common
