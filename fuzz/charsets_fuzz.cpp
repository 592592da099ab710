// Text replies decoded by the charset their Content-Type names (channel pointer files).
// The input is the Content-Type value, then (after a NUL) the body's bytes.
//
// Whatever the label, the text is UTF-8. A byte-order mark decides: UTF-8's gives the
// rest lossily decoded, UTF-16's the rest as UTF-16 in its order. Without one, UTF-8
// labels, no label and labels ICU does not know decode as lossy UTF-8, which replaces
// each maximal ill-formed subpart by one U+FFFD as ICU's own UTF-8 converter does;
// "utf-16" is little-endian; the Latin-1 and ASCII labels decode as windows-1252, one
// character per byte. Lossy UTF-8 leaves well-formed UTF-8 as it is.
//
// The same texts as outside text on its way to a terminal: escaped, every control,
// separator, bidirectional control and zero-width character is written out, nothing is
// lost (the escapes read back to the bytes), and escaping again changes nothing.
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

void append_utf8(std::string& out, uint32_t c) {
    uint8_t buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// UTF-16 by hand: a surrogate without its partner, and an odd last byte, are U+FFFD.
std::string utf16_reference(std::string_view bytes, bool little_endian) {
    std::string out;
    auto unit = [&](size_t i) {
        auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        return static_cast<uint16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint16_t u = unit(i);
        if (U16_IS_LEAD(u) && i + 3 < bytes.size() && U16_IS_TRAIL(unit(i + 2))) {
            append_utf8(out, static_cast<uint32_t>(U16_GET_SUPPLEMENTARY(u, unit(i + 2))));
            i += 2;
        } else {
            append_utf8(out, U16_IS_SURROGATE(u) ? 0xFFFD : u);
        }
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

bool icu_knows(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name.c_str(), &status));
    return U_SUCCESS(status) && converter;
}

// ICU's UTF-8 converter, which replaces by the same rule as the Unicode standard.
std::string icu_lossy_utf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) fuzz::finding("ICU has no UTF-8 converter");
    const UChar replacement[] = {0xFFFD};
    ucnv_setSubstString(converter.get(), replacement, 1, &status);
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    std::u16string units(bytes.size() + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) fuzz::finding(fmt::format("ICU cannot decode: {}", u_errorName(status)));
    std::string out;
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(units.data(), i, n, c);
        append_utf8(out, static_cast<uint32_t>(c));
    }
    return out;
}

// How many U+FFFD stand for one undecodable stretch is ICU's choice (a lone surrogate and
// an odd last byte may become one): runs of them count as one.
std::string replacements_as_one(std::string_view utf8) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    for (size_t at = 0; at < utf8.size();) {
        if (utf8.substr(at).starts_with(kReplacement)) {
            if (!std::string_view(out).ends_with(kReplacement)) out += kReplacement;
            at += kReplacement.size();
        } else {
            out += utf8[at++];
        }
    }
    return out;
}

bool same_utf16(std::string_view ours, std::string_view bytes, bool little_endian) {
    return replacements_as_one(ours) == replacements_as_one(utf16_reference(bytes, little_endian));
}

size_t code_points(std::string_view utf8) {
    size_t count = 0;
    for (char c : utf8) count += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return count;
}

bool one_of(std::string_view label, std::initializer_list<std::string_view> labels) {
    for (auto l : labels)
        if (label == l) return true;
    return false;
}

// What is never shown as it is: controls (C0, DEL, C1), line and paragraph separators,
// bidirectional controls and zero-width characters, written out by hand.
bool hidden(uint32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

bool shows_nothing_hidden(std::string_view utf8) {
    for (int32_t i = 0, n = static_cast<int32_t>(utf8.size()); i < n;) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, n, c);
        if (c < 0 || hidden(static_cast<uint32_t>(c))) return false;
    }
    return true;
}

// The text an escaped text stands for, read escape by escape; nothing when a backslash
// begins none of the escapes.
std::optional<std::string> unescaped(std::string_view escaped) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            out += escaped[i];
            continue;
        }
        if (++i >= escaped.size()) return std::nullopt;
        switch (escaped[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x':
                if (i + 2 >= escaped.size() || hex(escaped[i + 1]) < 0 || hex(escaped[i + 2]) < 0) return std::nullopt;
                out += static_cast<char>(hex(escaped[i + 1]) * 16 + hex(escaped[i + 2]));
                i += 2;
                break;
            case 'u': {
                if (i + 1 >= escaped.size() || escaped[i + 1] != '{') return std::nullopt;
                uint32_t c = 0;
                size_t j = i + 2;
                for (; j < escaped.size() && hex(escaped[j]) >= 0; ++j) c = c * 16 + static_cast<uint32_t>(hex(escaped[j]));
                if (j == i + 2 || j >= escaped.size() || escaped[j] != '}' || c > 0x10FFFF) return std::nullopt;
                append_utf8(out, c);
                i = j;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// Outside text escaped where it comes in says exactly what it was, holds nothing hidden,
// and is shown as it was made however often the message around it is escaped again; a
// whole text escaped for the terminal holds nothing hidden either.
void check_escaping(std::string_view text) {
    const std::string outside = common::escape_outside_text(text);
    expect(common::is_valid_utf8(outside) && shows_nothing_hidden(outside), "escaped outside text shows {:?}",
           outside);
    expect(unescaped(outside) == std::string(text), "escaped outside text {:?} does not read back", outside);
    expect(common::escape_control_characters(outside) == outside, "escaping {:?} again changed it", outside);
    const std::string shown = common::escape_control_characters(text);
    expect(common::is_valid_utf8(shown) && shows_nothing_hidden(shown), "a terminal line shows {:?}", shown);
    expect(common::escape_control_characters(shown) == shown, "escaping the terminal line {:?} again changed it",
           shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size), 2);
    const std::string_view content_type = pieces[0];
    const std::string_view bytes = pieces[1];

    const std::string charset = common::content_type_charset(content_type);
    // Blanks around the value go; inside quotes they are the value's.
    if (common::trim(charset) != charset)
        expect(content_type.find(fmt::format("\"{}\"", charset)) != std::string_view::npos,
               "the charset {:?} of {:?} keeps blanks", charset, content_type);
    expect(content_type.find(charset) != std::string_view::npos, "the charset {:?} is not in {:?}", charset,
           content_type);

    const std::string text = common::decode_with_charset(bytes, charset);
    expect(common::is_valid_utf8(text), "decoding by {:?} gave text that is not UTF-8", charset);
    check_escaping(bytes);
    check_escaping(text);

    const std::string lossy = common::lossy_utf8(bytes);
    expect(lossy == icu_lossy_utf8(bytes), "lossy UTF-8 differs from ICU's UTF-8 converter");
    expect(common::is_valid_utf8(bytes) == (lossy == bytes), "lossy UTF-8 changed well-formed UTF-8, or kept ill-formed");

    if (bytes.starts_with("\xEF\xBB\xBF")) {
        expect(text == common::lossy_utf8(bytes.substr(3)), "after a UTF-8 byte-order mark");
        return 0;
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        expect(same_utf16(text, bytes.substr(2), bytes[0] == '\xFF'), "after a UTF-16 byte-order mark");
        return 0;
    }
    const std::string label = common::ascii_lower(common::trim(charset));
    if (one_of(label, {"", "utf-8", "utf8", "unicode-1-1-utf-8"})) {
        expect(text == lossy, "the UTF-8 label {:?}", charset);
    } else if (one_of(label, {"utf-16", "utf16", "utf-16le"})) {
        expect(same_utf16(text, bytes, true), "the little-endian label {:?}", charset);
    } else if (label == "utf-16be") {
        expect(same_utf16(text, bytes, false), "the big-endian label {:?}", charset);
    } else if (one_of(label, {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "iso_8859-1", "cp819",
                              "ibm819", "iso-ir-100", "csisolatin1", "iso_8859-1:1987", "iso88591", "x-cp1252",
                              "windows-1252"})) {
        expect(code_points(text) == bytes.size(), "{:?} is not one character per byte", charset);
        for (size_t i = 0, at = 0; i < bytes.size(); ++i) {
            const auto byte = static_cast<uint8_t>(bytes[i]);
            size_t length = common::utf8_sequence_length(static_cast<unsigned char>(text[at]));
            if (byte < 0x80) expect(text.substr(at, length) == bytes.substr(i, 1), "{:?} changed an ASCII byte", charset);
            at += length;
        }
    } else if (!icu_knows(label)) {
        expect(text == lossy, "the unknown label {:?} did not fall back to UTF-8", charset);
    }
    return 0;
}
