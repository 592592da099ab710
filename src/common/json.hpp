// Strict JSON: one reader under every record the project reads (bundle manifest,
// inventory, dist tag, RepoDigests, the desktop's command arguments), and the ordered
// writer for what it writes.
//
// The reader parses RFC 8259 JSON exactly (no comments, no trailing commas, no byte-order
// mark, no NaN) into a compact tree (one arena of 20-byte nodes beside the text, so a
// document costs a small multiple of its size) that remembers where each value stands,
// then decodes records from it with the project's error texts:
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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace baydock::common::json {

struct Position {
    size_t line = 1;
    size_t column = 0;
};

enum class Kind : uint8_t { null, boolean, number, string, array, object };

struct Tree;
class ArrayView;
class ObjectView;

// A parsed JSON value: a view into the Document it came from, valid while that Document
// (or a copy of it) lives. Numbers keep their class: a literal without fraction or
// exponent that fits is an unsigned (>= 0) or signed (< 0) integer; anything else is a
// float. Cheap to copy.
class Value {
public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::null; }

    bool boolean() const;
    std::string_view string() const;
    ArrayView array() const;    // empty unless this is an array
    ObjectView object() const;  // empty unless this is an object

    enum class NumberClass : uint8_t { unsigned_integer, signed_integer, floating };
    NumberClass number_class() const;
    uint64_t as_unsigned() const;
    int64_t as_signed() const;
    double as_double() const;

    // For an object: the value of the last member with this key (later keys win, as in
    // a map), or nothing when there is none or this is not an object.
    std::optional<Value> find(std::string_view key) const;

    // Where the reader stood at the start of this value, and just after it.
    Position start() const;
    Position end() const;

private:
    friend class ArrayView;
    friend class ObjectView;
    friend class Document;
    Value(const Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
    // The node after this one's subtree: its next sibling, if it has one.
    uint32_t next() const;
    const Tree* tree_;
    uint32_t index_;
};

// One member of an object, as the object is walked.
struct Member {
    std::string_view key;
    Value value;
    Value key_node;
    Position key_end() const { return key_node.end(); }  // just after the key's closing quote
};

// The elements of an array in document order. Walking them is linear; at() from the
// front is too.
class ArrayView {
public:
    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        Value operator*() const { return current_; }
        iterator& operator++() {
            current_.index_ = current_.next();
            --left_;
            return *this;
        }
        bool operator==(const iterator& other) const { return left_ == other.left_; }

    private:
        friend class ArrayView;
        iterator(Value current, size_t left) : current_(current), left_(left) {}
        Value current_;
        size_t left_;
    };

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    iterator begin() const { return iterator(first_, count_); }
    iterator end() const { return iterator(first_, 0); }
    Value operator[](size_t index) const;

private:
    friend class Value;
    ArrayView(Value first, size_t count) : first_(first), count_(count) {}
    Value first_;
    size_t count_;
};

// The members of an object in document order, repeated keys included.
class ObjectView {
public:
    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        Member operator*() const;
        iterator& operator++();
        bool operator==(const iterator& other) const { return left_ == other.left_; }

    private:
        friend class ObjectView;
        iterator(Value key, size_t left) : key_(key), left_(left) {}
        Value key_;
        size_t left_;
    };

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    iterator begin() const { return iterator(first_key_, count_); }
    iterator end() const { return iterator(first_key_, 0); }
    Member operator[](size_t index) const;

private:
    friend class Value;
    ObjectView(Value first_key, size_t count) : first_key_(first_key), count_(count) {}
    Value first_key_;
    size_t count_;
};

// A parsed document: the text it was read from and one arena of fixed-size nodes laid
// out in document order, with no heap object per value. Copies share it and may be read
// from any number of threads.
class Document {
public:
    Value root() const { return Value(tree_.get(), root_); }
    // The same document with `value` (one of its own values) as the root.
    Document with_root(const Value& value) const;

    // Forwarded from the root, for the common case of reading the document itself.
    Kind kind() const { return root().kind(); }
    std::optional<Value> find(std::string_view key) const { return root().find(key); }

private:
    friend class Parser;
    Document(std::shared_ptr<const Tree> tree, uint32_t root) : tree_(std::move(tree)), root_(root) {}
    std::shared_ptr<const Tree> tree_;
    uint32_t root_ = 0;
};

struct ParseOptions {
    // The deepest nesting of arrays and objects accepted; one level more is "recursion
    // limit exceeded". The parser recurses once per level, so this also bounds its stack.
    size_t max_depth = 128;
};

// Parses one whole document (white space around it allowed) in one pass. The error is the
// complete text, position included. Strings must be UTF-8 ("invalid unicode code point").
// The document keeps a copy of the text; texts of 4 GiB and more are refused.
[[nodiscard]] Result<Document> parse(std::string_view text, ParseOptions options = {});
// The same, taking the text over instead of copying it (for large documents).
[[nodiscard]] Result<Document> parse_owned(std::string text, ParseOptions options = {});

// A decoding failure: the reader's message and where it stands.
struct DecodeError {
    std::string message;
    std::optional<Position> at;
    // The message with the refused value left out ("invalid type: string, expected u16"),
    // for callers that must not echo what they were sent; empty when the message shows
    // no value.
    std::string message_without_value;
    // "message at line L column C", or the bare message when it has no position.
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
    auto document = parse(text, options);
    if (!document) return fail(document.error());
    T out{};
    if (auto r = decode(document->root(), out); !r) return fail(r.error().text());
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
