// The strict JSON reader (our own single-pass parser and the record decoders) and the
// ordered writer's error handling.
#include "common/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"

namespace baydock::common::json {

// ---------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::object) return nullptr;
    const auto& members = object();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value Value::make_null(Position start, Position end) {
    Value v;
    v.kind_ = Kind::null;
    v.start_ = start;
    v.end_ = end;
    return v;
}

Value Value::make_bool(bool b, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::boolean;
    v.data_ = b;
    return v;
}

Value Value::make_string(std::string s, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::string;
    v.data_ = std::move(s);
    return v;
}

Value Value::make_unsigned(uint64_t n, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::number;
    v.number_class_ = NumberClass::unsigned_integer;
    v.unsigned_ = n;
    v.double_ = static_cast<double>(n);
    return v;
}

Value Value::make_signed(int64_t n, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::number;
    v.number_class_ = NumberClass::signed_integer;
    v.signed_ = n;
    v.double_ = static_cast<double>(n);
    return v;
}

Value Value::make_double(double d, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::number;
    v.number_class_ = NumberClass::floating;
    v.double_ = d;
    return v;
}

Value Value::make_array(std::vector<Value> items, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::array;
    v.data_ = std::move(items);
    return v;
}

Value Value::make_object(std::vector<Member> members, Position start, Position end) {
    Value v = make_null(start, end);
    v.kind_ = Kind::object;
    v.data_ = std::move(members);
    return v;
}

// ---------------------------------------------------------------------------------------
// Parser

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// strtod follows the process locale's decimal point; JSON always uses ".".
locale_t c_numeric_locale() {
    static locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Recursive descent, one frame per nesting level, so the depth cap bounds the stack.
// Each function leaves `error_` set and returns false on the first error; positions
// follow the rule in the header: the bytes of the current line consumed so far, counting
// the offending byte when the error is about a byte that was looked at.
class Parser {
public:
    Parser(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

    Result<Value> run() {
        Value root;
        if (!parse_value(root)) return fail(std::move(error_));
        if (skip_white_space()) return fail(error_text("trailing characters", after_peek()));
        return root;
    }

private:
    std::string_view text_;
    size_t max_depth_;
    size_t depth_ = 0;
    size_t i_ = 0;
    size_t line_ = 1;
    size_t line_start_ = 0;
    std::string error_;

    bool at_end() const { return i_ >= text_.size(); }

    // Newlines are consumed only as white space, except the raw one a string refuses.
    Position position_at(size_t index) const {
        if (index > line_start_ && text_[index - 1] == '\n') return {line_ + 1, 0};
        return {line_, index - line_start_};
    }
    Position here() const { return position_at(i_); }
    Position after_peek() const { return position_at(std::min(text_.size(), i_ + 1)); }

    static std::string error_text(std::string_view message, Position at) {
        return fmt::format("{} at line {} column {}", message, at.line, at.column);
    }
    bool error(std::string_view message, Position at) {
        error_ = error_text(message, at);
        return false;
    }

    // True when a non-blank byte follows.
    bool skip_white_space() {
        while (i_ < text_.size()) {
            char c = text_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else {
                return true;
            }
        }
        return false;
    }

    bool parse_value(Value& out) {
        if (!skip_white_space()) return error("EOF while parsing a value", after_peek());
        Position start = here();
        switch (text_[i_]) {
            case 'n':
                if (!literal("null")) return false;
                out = Value::make_null(start, here());
                return true;
            case 't':
                if (!literal("true")) return false;
                out = Value::make_bool(true, start, here());
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = Value::make_bool(false, start, here());
                return true;
            case '"': {
                ++i_;
                std::string s;
                if (!parse_string(s)) return false;
                out = Value::make_string(std::move(s), start, here());
                return true;
            }
            case '[':
                return parse_array(out);
            case '{':
                return parse_object(out);
            default:
                if (text_[i_] == '-' || is_digit(text_[i_])) return parse_number(out);
                return error("expected value", after_peek());
        }
    }

    bool literal(std::string_view word) {
        ++i_;  // the first letter chose this literal
        for (char expected : word.substr(1)) {
            if (at_end()) return error("EOF while parsing a value", here());
            if (text_[i_++] != expected) return error("expected ident", here());
        }
        return true;
    }

    bool parse_number(Value& out) {
        Position start = here();
        size_t begin = i_;
        bool negative = text_[i_] == '-';
        if (negative) ++i_;
        if (at_end()) return error("EOF while parsing a value", here());
        size_t digits_begin = i_;
        char first = text_[i_++];
        if (first == '0') {
            if (!at_end() && is_digit(text_[i_])) return error("invalid number", after_peek());
        } else if (is_digit(first)) {
            while (!at_end() && is_digit(text_[i_])) ++i_;
        } else {
            return error("invalid number", here());
        }
        size_t digits_end = i_;
        bool is_float = false;
        if (!at_end() && text_[i_] == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return error("EOF while parsing a value", after_peek());
            if (!is_digit(text_[i_])) return error("invalid number", after_peek());
            while (!at_end() && is_digit(text_[i_])) ++i_;
        }
        if (!at_end() && (text_[i_] == 'e' || text_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
            if (at_end()) return error("EOF while parsing a value", here());
            if (!is_digit(text_[i_++])) return error("invalid number", here());
            while (!at_end() && is_digit(text_[i_])) ++i_;
        }
        Position end = here();
        if (!is_float) {
            uint64_t magnitude = 0;
            auto [ptr, ec] = std::from_chars(text_.data() + digits_begin, text_.data() + digits_end, magnitude);
            (void)ptr;
            if (ec == std::errc{}) {
                if (!negative) {
                    out = Value::make_unsigned(magnitude, start, end);
                    return true;
                }
                // "-0" is no integer (there is no negative zero among them), and beyond
                // 2^63 a negative literal does not fit: both read as floats.
                constexpr uint64_t min_magnitude = uint64_t{1} << 63;
                if (magnitude != 0 && magnitude <= min_magnitude) {
                    int64_t value = magnitude == min_magnitude ? std::numeric_limits<int64_t>::min()
                                                               : -static_cast<int64_t>(magnitude);
                    out = Value::make_signed(value, start, end);
                    return true;
                }
            }
        }
        std::string literal(text_.substr(begin, i_ - begin));
        double value = ::strtod_l(literal.c_str(), nullptr, c_numeric_locale());
        if (std::isinf(value)) return error("number out of range", end);
        out = Value::make_double(value, start, end);
        return true;
    }

    // Called just after the opening quote; leaves the reader after the closing one.
    bool parse_string(std::string& out) {
        size_t segment = i_;
        for (;;) {
            while (i_ < text_.size()) {
                auto c = static_cast<unsigned char>(text_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (at_end()) return error("EOF while parsing a string", here());
            char c = text_[i_];
            out.append(text_.substr(segment, i_ - segment));
            if (c == '"') {
                ++i_;
                if (!is_valid_utf8(out)) return error("invalid unicode code point", here());
                return true;
            }
            ++i_;
            if (c != '\\')
                return error("control character (\\u0000-\\u001F) found while parsing a string", here());
            if (!parse_escape(out)) return false;
            segment = i_;
        }
    }

    bool parse_escape(std::string& out) {
        if (at_end()) return error("EOF while parsing a string", here());
        switch (text_[i_++]) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': return parse_unicode_escape(out);
            default: return error("invalid escape", here());
        }
    }

    bool hex4(uint32_t& out) {
        if (text_.size() - i_ < 4) {
            i_ = text_.size();
            return error("EOF while parsing a string", here());
        }
        uint32_t n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[i_ + k]);
            if (h < 0) ok = false;
            n = n * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!ok) return error("invalid escape", here());
        out = n;
        return true;
    }

    // A text holds Unicode scalar values only: a surrogate escape must be a leading one
    // directly followed by an escaped trailing one.
    bool parse_unicode_escape(std::string& out) {
        uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape", here());
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return error("EOF while parsing a string", here());
            if (text_[i_++] != expected) return error("unexpected end of hex escape", here());
        }
        uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape", here());
        append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
        return true;
    }

    bool enter() {
        if (depth_ >= max_depth_) return error("recursion limit exceeded", after_peek());
        ++depth_;
        ++i_;
        return true;
    }

    bool parse_array(Value& out) {
        Position start = here();
        if (!enter()) return false;
        std::vector<Value> items;
        if (!skip_white_space()) return error("EOF while parsing a list", after_peek());
        if (text_[i_] != ']') {
            for (;;) {
                Value item;
                if (!parse_value(item)) return false;
                items.push_back(std::move(item));
                if (!skip_white_space()) return error("EOF while parsing a list", after_peek());
                if (text_[i_] == ']') break;
                if (text_[i_] != ',') return error("expected `,` or `]`", after_peek());
                ++i_;
                if (!skip_white_space()) return error("EOF while parsing a value", after_peek());
                if (text_[i_] == ']') return error("trailing comma", after_peek());
            }
        }
        ++i_;
        --depth_;
        out = Value::make_array(std::move(items), start, here());
        return true;
    }

    bool parse_object(Value& out) {
        Position start = here();
        if (!enter()) return false;
        std::vector<Member> members;
        if (!skip_white_space()) return error("EOF while parsing an object", after_peek());
        if (text_[i_] != '}') {
            for (;;) {
                if (text_[i_] != '"') return error("key must be a string", after_peek());
                ++i_;
                Member member;
                if (!parse_string(member.key)) return false;
                member.key_end = here();
                if (!skip_white_space()) return error("EOF while parsing an object", after_peek());
                if (text_[i_] != ':') return error("expected `:`", after_peek());
                ++i_;
                if (!parse_value(member.value)) return false;
                members.push_back(std::move(member));
                if (!skip_white_space()) return error("EOF while parsing an object", after_peek());
                if (text_[i_] == '}') break;
                if (text_[i_] != ',') return error("expected `,` or `}`", after_peek());
                ++i_;
                if (!skip_white_space()) return error("EOF while parsing a value", after_peek());
                if (text_[i_] == '}') return error("trailing comma", after_peek());
            }
        }
        ++i_;
        --depth_;
        out = Value::make_object(std::move(members), start, here());
        return true;
    }
};

// The shortest text that reads back as the same double, in plain decimal between 1e-5
// and 1e16 and with an exponent outside; always with a fraction or an exponent, so a
// float never reads like an integer ("1.0", "1000.0", "1e16", "1.5e-7").
std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::string out = std::signbit(x) ? "-" : "";
    x = std::fabs(x);
    if (x == 0) return out + "0.0";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    int length = static_cast<int>(digits.size());
    int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (length == 1) {
        out += fmt::format("{}e{}", digits, point - 1);
    } else {
        out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
    }
    return out;
}

std::string unexpected_text(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return fmt::format("boolean `{}`", v.boolean() ? "true" : "false");
        case Kind::number:
            switch (v.number_class()) {
                case Value::NumberClass::unsigned_integer: return fmt::format("integer `{}`", v.as_unsigned());
                case Value::NumberClass::signed_integer: return fmt::format("integer `{}`", v.as_signed());
                case Value::NumberClass::floating: return fmt::format("floating point `{}`", float_text(v.as_double()));
            }
            break;
        case Kind::string: return "string " + debug_quoted(v.string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

// What unexpected_text says without the value itself.
std::string_view unexpected_kind(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return "boolean";
        case Kind::number:
            return v.number_class() == Value::NumberClass::floating ? "floating point" : "integer";
        case Kind::string: return "string";
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

DecodeError error_at(std::string message, Position at) {
    DecodeError e{std::move(message), std::nullopt};
    if (at.line != 0) e.at = at;
    return e;
}

template <class U>
Decoded decode_unsigned(const Value& v, U& out, std::string_view expected) {
    if (v.kind() != Kind::number || v.number_class() == Value::NumberClass::floating)
        return std::unexpected(invalid_type(v, expected));
    auto out_of_range = [&](auto value) {
        DecodeError e = error_at(fmt::format("invalid value: integer `{}`, expected {}", value, expected), v.end());
        e.message_without_value = fmt::format("invalid value: integer, expected {}", expected);
        return std::unexpected(std::move(e));
    };
    if (v.number_class() == Value::NumberClass::signed_integer) return out_of_range(v.as_signed());
    if (v.as_unsigned() > std::numeric_limits<U>::max()) return out_of_range(v.as_unsigned());
    out = static_cast<U>(v.as_unsigned());
    return {};
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options.max_depth).run();
}

// ---------------------------------------------------------------------------------------
// Decoding

std::string DecodeError::text() const {
    if (!at) return message;
    return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

DecodeError invalid_type(const Value& v, std::string_view expected) {
    // A container is reported where it opens, a scalar where it ends.
    bool container = v.kind() == Kind::array || v.kind() == Kind::object;
    DecodeError e = error_at(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected),
                             container ? v.start() : v.end());
    e.message_without_value = fmt::format("invalid type: {}, expected {}", unexpected_kind(v), expected);
    return e;
}

Decoded decode(const Value& v, std::string& out) {
    if (v.kind() != Kind::string) return std::unexpected(invalid_type(v, "a string"));
    out = v.string();
    return {};
}

Decoded decode(const Value& v, bool& out) {
    if (v.kind() != Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.boolean();
    return {};
}

Decoded decode(const Value& v, uint16_t& out) { return decode_unsigned(v, out, "u16"); }
Decoded decode(const Value& v, uint32_t& out) { return decode_unsigned(v, out, "u32"); }
Decoded decode(const Value& v, uint64_t& out) { return decode_unsigned(v, out, "u64"); }

Decoded decode(const Value& v, std::map<std::string, bool>& out) {
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, bool> entries;
    for (const auto& member : v.object()) {
        bool b = false;
        if (auto r = decode(member.value, b); !r) return r;
        entries.insert_or_assign(member.key, b);
    }
    out = std::move(entries);
    return {};
}

Decoded read_record(const Value& v, std::string_view expected, std::span<const Field> fields) {
    if (v.kind() == Kind::array) {
        const auto& items = v.array();
        for (size_t k = 0; k < fields.size(); ++k) {
            if (k < items.size()) {
                if (auto r = fields[k].decode(items[k]); !r) return r;
            } else if (fields[k].required) {
                return std::unexpected(error_at(
                    fmt::format("invalid length {}, expected {} with {} elements", items.size(), expected, fields.size()),
                    v.end()));
            }
        }
        if (items.size() > fields.size())
            return std::unexpected(
                error_at(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.end()));
        return {};
    }
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, expected));

    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : v.object()) {
        size_t k = 0;
        while (k < fields.size() && fields[k].name != member.key) ++k;
        if (k == fields.size()) continue;  // unknown keys are skipped
        if (seen[k]) return std::unexpected(error_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
        seen[k] = true;
        if (auto r = fields[k].decode(member.value); !r) return r;
    }
    for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !seen[k])
            return std::unexpected(error_at(fmt::format("missing field `{}`", fields[k].name), v.end()));
    return {};
}

// ---------------------------------------------------------------------------------------
// Writing

Result<std::string> to_pretty_text(const Ordered& document) {
    try {
        return document.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> to_compact_text(const Ordered& document) {
    try {
        return document.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace baydock::common::json
