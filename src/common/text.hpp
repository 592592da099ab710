// Text rules shared by every module: trimming, UTF-8 checks, decoding, upper case, and the
// ASCII-only tests of protocol and file-name texts.
//
// Strings are UTF-8 byte strings throughout. Trimming and white-space tests use the
// Unicode White_Space property; bytes that are not valid UTF-8 are never white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace baydock::common {

bool is_white_space(char32_t code_point);

// The text without Unicode White_Space at both ends (or at one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The error text of bytes that had to be UTF-8 and were not.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// True when the whole text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the rule of the Unicode standard and WHATWG).
std::string lossy_utf8(std::string_view bytes);

// Full Unicode upper-casing (ICU, root locale): "straße" becomes "STRASSE".
// Ill-formed bytes are first replaced by U+FFFD.
std::string to_upper(std::string_view utf8);

// Decodes a body by the character set its reply declared. A byte-order mark (UTF-8,
// UTF-16LE, UTF-16BE) decides the encoding and is dropped; an empty, unknown or absent
// charset means UTF-8; bytes that cannot be decoded become U+FFFD.
std::string decode_with_charset(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value ("text/plain; charset=utf-16" gives
// "utf-16"), unquoted; empty when there is none.
std::string content_type_charset(std::string_view content_type);

// ASCII only, for texts whose rules are ASCII (schemes, header names, host names, file
// names we make): no locale, and bytes above 0x7F are never letters.
constexpr bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The length in bytes of the UTF-8 sequence that starts with `lead`, for walking a
// well-formed text one character at a time (a stray continuation byte counts as one).
constexpr size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Text from outside (a server's reply, an archive's names, a tool's output) as it may
// stand in a message that is shown on a terminal, a console line or the page, so that
// none of it acts on the terminal, starts a line of its own, or hides or reorders what is
// shown around it: line feed, carriage return and tab become \n, \r and \t; every
// other C0 control and DEL \x1b (two lower-case hex digits), and so does each byte that
// is not part of well-formed UTF-8 (\xff); a C1 control (U+0080..U+009F), the line and
// paragraph separators (U+2028, U+2029), a bidirectional control (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) and a zero-width character (U+200B..U+200D, U+FEFF)
// \u{9b} (lower-case hex); and a backslash \\, so that a shown \x1b is always an
// escape. Everything else, printable UTF-8 and blanks, is left as it is.
std::string escape_outside_text(std::string_view text);

// The same escaping for a whole text that is about to be shown (a terminal line), which
// may quote outside text that escape_outside_text escaped where it came in: a backslash
// that already begins one of its escapes (\\, \n, \r, \t, \xHH, \u{H...}) is kept as
// it is, so such a text is shown as it was made, and escaping twice changes nothing.
// Every other backslash becomes \\.
std::string escape_control_characters(std::string_view text);

// Why `name` cannot stand on one line of a line-based file (SHA256SUMS, a script) as it
// is: "its name is not valid UTF-8", "its name holds the control character \x1b" (the
// first C0 control, DEL or C1 control, escaped as above), or "its name holds the line
// separator \u{2028}" (or the paragraph separator U+2029, which Unicode-aware readers
// take for a line break); nothing when it can.
std::optional<std::string> line_name_fault(std::string_view name);

// Escapes a text the way a debug print shows it: in double quotes, with \" \\ \t \r \n
// \0 and \u{hex} for other non-printable characters.
std::string debug_quoted(std::string_view text);

}  // namespace baydock::common
