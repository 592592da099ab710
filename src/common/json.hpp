// Strict JSON: one reader under every record the project reads (bundle manifest,
// inventory, dist tag, RepoDigests, the desktop's command arguments), and the ordered
// writer for what it writes.
//
// The reader parses RFC 8259 JSON exactly (no comments, no trailing commas, no byte-order
// mark, no NaN) into a tree that remembers where each value ended, then decodes records
// from it with the project's error texts:
//   "invalid type: integer `5`, expected a string at line 1 column 13"
//   "invalid value: integer `-1`, expected u32"
//   "missing field `kind`", "duplicate field `kind`"
//   "invalid length 2, expected struct BundleManifest with 9 elements"
//   "recursion limit exceeded", "trailing characters", "EOF while parsing a value"
// A position is "line L column C": L counts from 1; C is the number of bytes of that line
// consumed when the error was found (0 before the first byte of a line). Decoding errors
// stand after a mistyped scalar, before the "[" or "{" of a mistyped array or object,
// after the key of a duplicate field and after the closing bracket of a record that
// lacks a field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace baydock::common::json {

// Line 0 marks a value that was built, not parsed: its errors carry no position.
struct Position {
    size_t line = 1;
    size_t column = 0;
};

enum class Kind { null, boolean, number, string, array, object };

struct Member;

// A parsed JSON value. Numbers keep their class: a literal without fraction or exponent
// that fits is an unsigned (>= 0) or signed (< 0) integer; anything else is a float.
class Value {
public:
    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }

    bool boolean() const { return std::get<bool>(data_); }
    const std::string& string() const { return std::get<std::string>(data_); }
    const std::vector<Value>& array() const { return std::get<std::vector<Value>>(data_); }
    const std::vector<Member>& object() const { return std::get<std::vector<Member>>(data_); }

    enum class NumberClass { unsigned_integer, signed_integer, floating };
    NumberClass number_class() const { return number_class_; }
    uint64_t as_unsigned() const { return unsigned_; }
    int64_t as_signed() const { return signed_; }
    double as_double() const { return double_; }

    // For an object: the value of the last member with this key (later keys win, as in
    // a map), or nullptr when there is none or this is not an object.
    const Value* find(std::string_view key) const;

    // Where the reader stood at the start of this value, and just after it.
    Position start() const { return start_; }
    Position end() const { return end_; }

    // Builders (used by the parser and by tests).
    static Value make_null(Position start, Position end);
    static Value make_bool(bool b, Position start, Position end);
    static Value make_string(std::string s, Position start, Position end);
    static Value make_unsigned(uint64_t v, Position start, Position end);
    static Value make_signed(int64_t v, Position start, Position end);
    static Value make_double(double v, Position start, Position end);
    static Value make_array(std::vector<Value> items, Position start, Position end);
    static Value make_object(std::vector<Member> members, Position start, Position end);

private:
    Kind kind_ = Kind::null;
    std::variant<std::monostate, bool, std::string, std::vector<Value>, std::vector<Member>> data_;
    NumberClass number_class_ = NumberClass::unsigned_integer;
    uint64_t unsigned_ = 0;
    int64_t signed_ = 0;
    double double_ = 0;
    Position start_;
    Position end_;
};

struct Member {
    std::string key;
    Position key_end;  // just after the key's closing quote
    Value value;
};

struct ParseOptions {
    // The deepest nesting of arrays and objects accepted; one level more is "recursion
    // limit exceeded". The parser recurses once per level, so this also bounds its stack.
    size_t max_depth = 128;
};

// Parses one whole document (white space around it allowed) in one pass. The error is the
// complete text, position included. Strings must be UTF-8 ("invalid unicode code point").
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

// A decoding failure: the reader's message and, when the tree came from text, where.
struct DecodeError {
    std::string message;
    std::optional<Position> at;
    // The message with the refused value left out ("invalid type: string, expected u16"),
    // for callers that must not echo what they were sent; empty when the message shows
    // no value.
    std::string message_without_value;
    // "message at line L column C", or the bare message without a position.
    std::string text() const;
    // The message, or its value-free form when there is one; never a position.
    const std::string& description_without_value() const {
        return message_without_value.empty() ? message : message_without_value;
    }
};

using Decoded = std::expected<void, DecodeError>;

// Decoders for the field types. `out` keeps its value when decoding fails.
Decoded decode(const Value& v, std::string& out);    // "a string"
Decoded decode(const Value& v, bool& out);           // "a boolean"
Decoded decode(const Value& v, uint16_t& out);       // "u16"
Decoded decode(const Value& v, uint32_t& out);       // "u32"
Decoded decode(const Value& v, uint64_t& out);       // "u64"
Decoded decode(const Value& v, std::map<std::string, bool>& out);  // "a map"; repeated key: last wins

template <class T>
Decoded decode(const Value& v, std::vector<T>& out);  // "a sequence"

// null reads as absent; anything else decodes as T.
template <class T>
Decoded decode(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = decode(v, inner); !r) return r;
    out = std::move(inner);
    return {};
}

// The message for a value of the wrong type: "invalid type: {what v is}, expected {expected}".
DecodeError invalid_type(const Value& v, std::string_view expected);

// One field of a record: its key, whether it must be present, and how to decode it into
// the record being filled.
struct Field {
    std::string_view name;
    bool required = true;
    std::function<Decoded(const Value&)> decode;
};

template <class T>
Field required(std::string_view name, T& out) {
    return Field{name, true, [&out](const Value& v) { return decode(v, out); }};
}

// Absent: the target keeps the default it already holds.
template <class T>
Field optional(std::string_view name, T& out) {
    return Field{name, false, [&out](const Value& v) { return decode(v, out); }};
}

// Decodes a record named `expected` ("struct BundleManifest") from an object, or from an
// array giving the fields by position in declared order. Object members are handled in
// document order: a repeated field is "duplicate field `{}`" (at the key), unknown keys
// are skipped; then the first missing required field in declared order is "missing field
// `{}`" at the closing brace. An array with a required field missing is "invalid length
// {n}, expected {expected} with {N} elements" (optional ones keep their defaults); one
// with extra elements "invalid length {n}, expected fewer elements in array"; both at the
// closing bracket.
Decoded read_record(const Value& v, std::string_view expected, std::span<const Field> fields);

template <class T>
Decoded decode(const Value& v, std::vector<T>& out) {
    if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.array().size());
    for (const auto& element : v.array()) {
        T item{};
        if (auto r = decode(element, item); !r) return r;  // record types decode by ADL
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// Parses `text` and decodes it as T (found by ADL: `Decoded decode(const Value&, T&)`).
// The error is the full reader text with its position.
template <class T>
[[nodiscard]] Result<T> parse_as(std::string_view text, ParseOptions options = {}) {
    auto tree = parse(text, options);
    if (!tree) return fail(tree.error());
    T out{};
    if (auto r = decode(*tree, out); !r) return fail(r.error().text());
    return out;
}

// The writer: nlohmann's ordered_json keeps members in insertion (record field) order.
using Ordered = nlohmann::ordered_json;

// dump(2) plus one line feed: the pretty layout of files we write.
[[nodiscard]] Result<std::string> to_pretty_text(const Ordered& document);
// dump(): the compact layout of event payloads and command answers. Floats keep ".0"
// (100.0); NaN and infinities become null.
[[nodiscard]] Result<std::string> to_compact_text(const Ordered& document);

}  // namespace baydock::common::json
