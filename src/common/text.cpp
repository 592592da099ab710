/*
 * Implements the shared text helpers on top of ICU. next_code_point (U8_NEXT) is the one UTF-8
 * decoder that the trims, the validity check, lossy_utf8 and both escapers use, so they all agree
 * on what counts as well-formed. A declared charset is decoded through an ICU converter into
 * UTF-16 and then back to UTF-8, and any ICU failure falls back to lossy_utf8. The two escapers
 * share one loop, escaped, and differ only in whether a backslash that already begins one of its
 * escapes is kept; escape_length recognises exactly the forms that loop writes.
 */
#include "common/text.hpp"

#include <algorithm>

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace baydock::common {
namespace {

// Decodes one well-formed code point at `pos`, or nothing (the caller skips one byte).
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
    // U8_NEXT works on int32_t offsets, so the position is copied in and written back afterwards.
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    // A negative c marks an ill-formed sequence. pos has still moved past its maximal ill-formed
    // subpart, so a caller that loops on pos always makes progress.
    if (c < 0) {
        pos = static_cast<size_t>(i);
        return std::nullopt;
    }
    pos = static_cast<size_t>(i);
    return static_cast<char32_t>(c);
}

// Length of the last code point of `text` when it is well-formed White_Space, else 0.
size_t trailing_white_space_length(std::string_view text) {
    // A UTF-8 code point is at most four bytes; try each possible start.
    for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
        // Example: text ending in E3 80 80 (U+3000). Lengths 1 and 2 land on continuation bytes,
        // and length 3 finds lead byte E3, decodes it to the end and sees White_Space, so the
        // result is 3.
        size_t start = text.size() - len;
        auto lead = static_cast<unsigned char>(text[start]);
        if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t pos = start;
        auto c = next_code_point(text, pos);
        // The first lead byte found decides the result. Requiring the decode to end exactly at the
        // end of the text rejects a lead byte whose sequence is cut short or followed by stray
        // bytes.
        if (c && pos == text.size() && is_white_space(*c)) return len;
        return 0;
    }
    return 0;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    int32_t len = 0;
    // U8_APPEND_UNSAFE does no bounds or validity checks. Four bytes hold any code point, and
    // callers pass only scalar values, which is why surrogates are replaced before this call.
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, static_cast<UChar32>(c));
    out.append(buf, static_cast<size_t>(len));
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Character set labels that browsers and HTTP clients treat differently from ICU's
// alias table: the WHATWG Encoding standard maps the Latin-1 and ASCII labels to
// windows-1252, a superset that decodes the 0x80..0x9F range as printable characters.
std::string converter_name_for(std::string_view label) {
    // The label is trimmed and lower-cased first, so " Latin1 " matches. Any label not listed is
    // passed on to ICU in lower case.
    std::string lower = ascii_lower(trim(label));
    if (lower == "iso-8859-1" || lower == "iso8859-1" || lower == "latin1" || lower == "l1" ||
        lower == "us-ascii" || lower == "ascii" || lower == "iso_8859-1" || lower == "cp819" ||
        lower == "ibm819" || lower == "iso-ir-100" || lower == "csisolatin1" ||
        lower == "iso_8859-1:1987" || lower == "iso88591" || lower == "x-cp1252")
        return "windows-1252";
    // "utf-16" without a byte-order mark is little-endian on the web.
    if (lower == "utf-16" || lower == "utf16") return "UTF-16LE";
    return lower;
}

std::string decode_utf16_or_other(std::string_view bytes, const std::string& converter_name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(converter_name.c_str(), &status));
    // An unknown label opens no converter; its bytes are then read as UTF-8.
    if (U_FAILURE(status) || !conv) return lossy_utf8(bytes);
    // Undecodable input becomes U+FFFD rather than ICU's default substitution character.
    const UChar replacement[] = {0xFFFD};
    // Status is reset before each ICU call, because an ICU function does nothing when the status
    // it is given already holds an error.
    status = U_ZERO_ERROR;
    ucnv_setSubstString(conv.get(), replacement, 1, &status);
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);

    std::u16string utf16;
    // The first guess is two UTF-16 units per byte plus 16. On overflow, ICU reports the needed
    // length n, and the second pass, on a converter reset to its starting state, gets n + 1 units.
    utf16.resize(bytes.size() * 2 + 16);
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        utf16.resize(static_cast<size_t>(n) + 1);
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv.get());
        n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                          bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) return lossy_utf8(bytes);
    utf16.resize(static_cast<size_t>(n));

    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();) {
        UChar32 c;
        U16_NEXT(utf16.data(), i, utf16.size(), c);
        // U16_NEXT passes an unpaired surrogate through. Replacing it keeps the output well-formed
        // UTF-8 and keeps append_utf8 from writing a surrogate.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;  // an unpaired surrogate in the input
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

bool is_white_space(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    // Trimming stops at the first code point that is not white space or at any ill-formed byte, so
    // invalid bytes are never trimmed away.
    while (pos < text.size()) {
        size_t next = pos;
        auto c = next_code_point(text, next);
        if (!c || !is_white_space(*c)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Each round strips one trailing white-space code point until the last one is something else.
    while (!text.empty()) {
        size_t len = trailing_white_space_length(text);
        if (len == 0) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII bytes are always valid and skip the decoder.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next_code_point(bytes, pos)) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    // Example: "a", C3, "(" gives "a", then U+FFFD for the lone C3 (U8_NEXT leaves the "(" alone),
    // then "(".
    while (pos < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        size_t start = pos;
        // U8_NEXT skips exactly one maximal ill-formed subpart, which is the unit of
        // replacement.
        if (auto c = next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

std::string to_upper(std::string_view utf8) {
    // u_strFromUTF8 fails on ill-formed input, so such input is made well-formed first.
    std::string input = is_valid_utf8(utf8) ? std::string(utf8) : lossy_utf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // Well-formed UTF-8 never needs more UTF-16 units than it has bytes, so input.size() + 1 is
    // enough.
    std::u16string src(input.size() + 1, u'\0');
    int32_t src_len = 0;
    u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &src_len, input.data(),
                  static_cast<int32_t>(input.size()), &status);
    // On any ICU failure, the (possibly repaired) text comes back unchanged rather than
    // upper-cased.
    if (U_FAILURE(status)) return input;
    src.resize(static_cast<size_t>(src_len));

    // Full case mapping can grow the text (ß -> SS, ŉ -> ʼN); three times is the bound.
    std::u16string dst(src.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t dst_len = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                   static_cast<int32_t>(src.size()), "", &status);
    if (U_FAILURE(status)) return input;
    dst.resize(static_cast<size_t>(dst_len));

    // Each UTF-16 unit yields at most three UTF-8 bytes; a surrogate pair is two units and four
    // bytes.
    std::string out(dst.size() * 3 + 1, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(),
                static_cast<int32_t>(dst.size()), &status);
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<size_t>(out_len));
    return out;
}

std::string decode_with_charset(std::string_view bytes, std::string_view charset) {
    // A byte-order mark is checked before the declared charset and overrides it.
    if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16_or_other(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16_or_other(bytes.substr(2), "UTF-16BE");
    std::string name = converter_name_for(charset);
    // The UTF-8 labels skip ICU and use lossy_utf8, which replaces one U+FFFD per maximal
    // ill-formed subpart.
    if (name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8")
        return lossy_utf8(bytes);
    // An unknown label opens no converter and falls back to UTF-8 there.
    return decode_utf16_or_other(bytes, name);
}

std::string content_type_charset(std::string_view content_type) {
    size_t pos = 0;
    // Only text after each ';' is examined, so the media type itself is never taken for a
    // parameter. The first charset parameter wins.
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        size_t end = content_type.find(';', pos);
        // When there is no further ';', the npos length takes the rest of the value.
        std::string_view param = trim(content_type.substr(pos, end == std::string_view::npos ? end : end - pos));
        size_t eq = param.find('=');
        // Example: "text/html; Charset = \"UTF-8\"". The parameter name matches case-insensitively
        // after trimming, the quotes are stripped, and "UTF-8" is returned with its case kept.
        if (eq != std::string_view::npos && ascii_lower(trim(param.substr(0, eq))) == "charset") {
            std::string_view value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return {};
}

std::string debug_quoted(std::string_view text) {
    std::string input = lossy_utf8(text);
    std::string out = "\"";
    size_t pos = 0;
    while (pos < input.size()) {
        // The text went through lossy_utf8, whose output is well-formed, so every decode here
        // yields a code point.
        auto c = *next_code_point(input, pos);
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        int8_t type = u_charType(static_cast<UChar32>(c));
        bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                           type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED ||
                           type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
                           (type == U_SPACE_SEPARATOR && c != U' '));
        if (printable)
            append_utf8(out, c);
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
    out += '"';
    return out;
}

namespace {

void append_escaped_byte(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        // Any other byte is shown as \x with two lower-case hex digits: ESC becomes \x1b.
        default: out += fmt::format("\\x{:02x}", byte);
    }
}

constexpr bool is_c0_or_del(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

constexpr bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

// The characters beyond C0 and DEL that are never shown as they are: C1 controls, the
// line and paragraph separators, bidirectional controls (ICU's Bidi_Control) and the
// zero-width characters that hide text between visible ones.
bool is_hidden_or_breaking(char32_t c) {
    // The C1 controls arrive here as two-byte sequences, decoded to U+0080..U+009F.
    if (c >= 0x80 && c <= 0x9F) return true;
    if (is_line_separator(c)) return true;
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF) return true;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL);
}

constexpr bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of the escape that starts at `pos` (a backslash), as escape_outside_text
// writes them, or 0 when the backslash begins none.
size_t escape_length(std::string_view text, size_t pos) {
    // A backslash at the very end begins no escape and is doubled.
    if (pos + 1 >= text.size()) return 0;
    switch (text[pos + 1]) {
        case '\\': case 'n': case 'r': case 't': return 2;
        case 'x':
            // Only lower-case hex is recognised, as the escaper writes it: "\x1b" is kept, while
            // "\x1B" has its backslash doubled.
            return pos + 3 < text.size() && is_lower_hex(text[pos + 2]) && is_lower_hex(text[pos + 3]) ? 4 : 0;
        case 'u': {
            if (pos + 2 >= text.size() || text[pos + 2] != '{') return 0;
            size_t end = pos + 3;
            while (end < text.size() && end - (pos + 3) < 6 && is_lower_hex(text[end])) ++end;
            if (end == pos + 3 || end >= text.size() || text[end] != '}') return 0;
            return end + 1 - pos;
        }
        default: return 0;
    }
}

std::string escaped(std::string_view text, bool keep_escapes) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte == '\\') {
            // Without keep_escapes, the length is always 0, so every backslash is doubled.
            if (const size_t length = keep_escapes ? escape_length(text, pos) : 0) {
                out.append(text.substr(pos, length));
                pos += length;
            } else {
                out += "\\\\";
                ++pos;
            }
            continue;
        }
        if (byte < 0x80) {
            if (is_c0_or_del(byte)) append_escaped_byte(out, byte);
            else out.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        const size_t start = pos;
        auto c = next_code_point(text, pos);
        if (!c) {
            // Each byte of the ill-formed subpart is escaped on its own: a lone FF byte becomes
            // \xff.
            for (size_t i = start; i < pos; ++i) append_escaped_byte(out, static_cast<unsigned char>(text[i]));
        } else if (is_hidden_or_breaking(*c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*c));
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace

std::string escape_outside_text(std::string_view text) { return escaped(text, false); }

std::string escape_control_characters(std::string_view text) { return escaped(text, true); }

std::optional<std::string> line_name_fault(std::string_view name) {
    if (!is_valid_utf8(name)) return "its name is not valid UTF-8";
    size_t pos = 0;
    while (pos < name.size()) {
        const auto byte = static_cast<unsigned char>(name[pos]);
        if (byte < 0x80) {
            ++pos;
            if (!is_c0_or_del(byte)) continue;
            std::string shown;
            append_escaped_byte(shown, byte);
            return fmt::format("its name holds the control character {}", shown);
        }
        // The name was checked as valid UTF-8 above, so this decode always succeeds.
        const char32_t c = *next_code_point(name, pos);
        // ASCII bytes were handled above, so a decoded code point up to 0x9F here is a C1 control.
        if (c <= 0x9F) return fmt::format("its name holds the control character \\u{{{:x}}}", static_cast<uint32_t>(c));
        if (is_line_separator(c))
            return fmt::format("its name holds the {} separator \\u{{{:x}}}", c == 0x2028 ? "line" : "paragraph",
                               static_cast<uint32_t>(c));
    }
    return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

// The lengths are compared first, which the three-iterator std::equal relies on to stay within b.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace baydock::common
