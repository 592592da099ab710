/*
 * Table-driven checks of the text helpers: trimming Unicode white space, validating and lossily
 * decoding UTF-8, full upper-casing, decoding by charset where a byte-order mark outranks the
 * label, and finding a content type's charset. Further tables cover debug quoting, escaping
 * characters that act on a terminal or hide text, and naming why a name cannot stand on one line.
 * Each table loop wraps its assertion in SCOPED_TRACE, so a failure names its row.
 */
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
    // Only Unicode White_Space is stripped, and only at the ends. U+200B stays, and a byte that is
    // not UTF-8 is kept rather than counted as a blank, even a lone continuation byte at the end.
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
    // The one-sided variants leave the blanks at the other end in place.
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, Utf8ValidationRejectsSurrogatesOverlongsAndTruncation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    // Well-formed two- and four-byte sequences pass; each false case below breaks one separate
    // rule.
    EXPECT_TRUE(is_valid_utf8("stra\xC3\x9F" "e \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("ab\xFF"));
}

// A truncated sequence whose prefix could still have been valid collapses to one U+FFFD. Bytes
// that can never begin a valid sequence each get their own replacement.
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
    // Full case mapping can turn one character into two, as with sharp s here and the fi ligature
    // below.
    EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(to_upper("\u00E9t\u00E9"), "\u00C9T\u00C9");
    EXPECT_EQ(to_upper("\uFB01"), "FI");  // the fi ligature expands
    // An invalid byte comes out as U+FFFD, so the result is valid UTF-8 even when the input is
    // not.
    EXPECT_EQ(to_upper("a\xFF"), "A\uFFFD");
}

TEST(Text, DecodesByCharsetWithByteOrderMarkDeciding) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string charset;
        std::string expected;
    };
    // A byte-order mark decides the encoding and is dropped, whatever the label says. An unknown
    // label falls back to UTF-8, a bare utf-16 label means little-endian, and the latin-1 label
    // maps 0x80 through the windows-1252 range. Rows holding NUL bytes build their string with an
    // explicit length so the zeros are not cut off.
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
    // The parameter name matches without regard to case, surrounding quotes are stripped and later
    // parameters are ignored. No charset parameter, or an empty header, gives an empty string.
    EXPECT_EQ(content_type_charset("text/plain; charset=utf-16"), "utf-16");
    EXPECT_EQ(content_type_charset("text/plain;Charset=\"ISO-8859-1\";q=1"), "ISO-8859-1");
    EXPECT_EQ(content_type_charset("text/plain"), "");
    EXPECT_EQ(content_type_charset(""), "");
}

TEST(Text, DebugQuotingEscapesQuotesControlsAndNonPrintables) {
    // Output is wrapped in double quotes. Quote and backslash get a backslash, and tab, CR, LF and
    // NUL get short escapes. Other controls and U+200B get a braced hex form, while printable
    // UTF-8 and single quotes stay as they are.
    EXPECT_EQ(debug_quoted(""), "\"\"");
    EXPECT_EQ(debug_quoted("Ov-Offline"), "\"Ov-Offline\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quoted("\t\r\n"), "\"\\t\\r\\n\"");
    EXPECT_EQ(debug_quoted(std::string("\0", 1)), "\"\\0\"");
    // Controls with no short escape use lower-case braced hex without leading zeros.
    EXPECT_EQ(debug_quoted("\x07"), "\"\\u{7}\"");
    EXPECT_EQ(debug_quoted("\u200B"), "\"\\u{200b}\"");
    EXPECT_EQ(debug_quoted("caf\u00E9 x"), "\"caf\u00E9 x\"");
    EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
}

TEST(Text, EscapesWhatActsOnATerminalOrHidesTextAndLeavesPrintableUtf8AsItIs) {
    struct Row {
        const char* name;
        std::string input;
        std::string outside;   // escape_outside_text
        std::string terminal;  // escape_control_characters of the raw text
    };
    const Row rows[] = {
        {"plain text", "Pulling image 1/3: a/b:1", "Pulling image 1/3: a/b:1", "Pulling image 1/3: a/b:1"},
        {"printable utf-8 and blanks stay", "caf\u00E9 \u65E5\u672C \U0001F600", "caf\u00E9 \u65E5\u672C \U0001F600",
         "caf\u00E9 \u65E5\u672C \U0001F600"},
        {"a terminal title sequence", "1.0\x1b]0;pwned\x07", "1.0\\x1b]0;pwned\\x07", "1.0\\x1b]0;pwned\\x07"},
        {"a screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},
        {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc", "a\\nb\\r\\tc"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
        {"C1 controls, CSI and NEL among them", "\u009B2J\u0085", "\\u{9b}2J\\u{85}", "\\u{9b}2J\\u{85}"},
        {"the first code point past the C1 range stays", "\u00A0", "\u00A0", "\u00A0"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}", "a\\u{2028}b\\u{2029}"},
        {"bidirectional controls", "\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u061C",
         "\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{61c}",
         "\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{61c}"},
        {"zero-width characters", "a\u200Bb\u200Cc\u200Dd\uFEFF", "a\\u{200b}b\\u{200c}c\\u{200d}d\\u{feff}",
         "a\\u{200b}b\\u{200c}c\\u{200d}d\\u{feff}"},
        {"neighbours of the hidden ones stay", "\u2010\u2027\u202F\u2065\u206A", "\u2010\u2027\u202F\u2065\u206A",
         "\u2010\u2027\u202F\u2065\u206A"},
        {"bytes that are not utf-8", "caf\xE9 \xC0\xAF \xE2\x82", "caf\\xe9 \\xc0\\xaf \\xe2\\x82",
         "caf\\xe9 \\xc0\\xaf \\xe2\\x82"},
        // Outside text says what it held; a terminal line keeps the escapes it was made with.
        {"a backslash", "a\\b", "a\\\\b", "a\\\\b"},
        {"the text of an escape", "\\x1b \\u{85} \\n \\\\", "\\\\x1b \\\\u{85} \\\\n \\\\\\\\", "\\x1b \\u{85} \\n \\\\"},
        {"a backslash that begins no escape", "\\x1 \\xAB \\u{} \\u{1234567} \\u{85 \\", "\\\\x1 \\\\xAB \\\\u{} \\\\u{1234567} \\\\u{85 \\\\",
         "\\\\x1 \\\\xAB \\\\u{} \\\\u{1234567} \\\\u{85 \\\\"},
        {"a backslash before a control", "\\\x1b", "\\\\\\x1b", "\\\\\\x1b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escape_outside_text(row.input), row.outside);
        EXPECT_EQ(escape_control_characters(row.input), row.terminal);
        // Outside text escaped where it came in is shown as it was made, however often a
        // message quoting it is escaped again on its way to the terminal.
        EXPECT_EQ(escape_control_characters(row.outside), row.outside);
        // Escaping raw input twice must equal escaping it once. Every backslash the first pass
        // adds begins an escape that the second pass keeps.
        EXPECT_EQ(escape_control_characters(escape_control_characters(row.input)), row.terminal);
    }
}

TEST(Text, NamesWhyANameCannotStandOnOneLine) {
    struct Row {
        const char* name;
        std::string input;
        std::optional<std::string> fault;
    };
    // The fault names the first reason a name could break or forge a listing line. Invalid UTF-8
    // is reported before any control character, controls and DEL are named by their escape, and
    // the two separators by name. Bidirectional and zero-width characters pass.
    const Row rows[] = {
        {"a plain name", "images/app.tar", std::nullopt},
        {"blanks, a backslash, stars and utf-8", " a\\b *c caf\u00E9", std::nullopt},
        {"bidirectional and zero-width characters are shown escaped, not refused", "a\u202Eb\u200B", std::nullopt},
        {"a line feed that forges a line", "f\n0000  /etc/hostname", "its name holds the control character \\n"},
        {"a trailing carriage return", "notes.txt\r", "its name holds the control character \\r"},
        {"an escape sequence", "\x1b]0;x\x07", "its name holds the control character \\x1b"},
        {"DEL", "a\x7F", "its name holds the control character \\x7f"},
        {"a C1 control", "a\u009Bb", "its name holds the control character \\u{9b}"},
        {"next line, which Unicode-aware readers break at", "a\u0085b", "its name holds the control character \\u{85}"},
        {"the line separator", "a\u2028b", "its name holds the line separator \\u{2028}"},
        {"the paragraph separator", "a\u2029b", "its name holds the paragraph separator \\u{2029}"},
        {"bytes that are not utf-8 come first", "caf\xE9\n", "its name is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // std::nullopt means the name is accepted; otherwise the exact message is compared.
        EXPECT_EQ(line_name_fault(row.input), row.fault);
    }
}

}  // namespace
}  // namespace baydock::common
