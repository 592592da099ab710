// The strict JSON reader (our own single-pass parser and the record decoders) and the
// ordered writer's error handling.
#include "common/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"

namespace baydock::common::json {

// ---------------------------------------------------------------------------------------
// The tree

namespace {

// One value. Containers are followed directly by their elements (an object's by a key
// node and a value node per member), so the tree is laid out in document order and a
// value's next sibling is found from `b` alone.
struct Node {
    // The three fields pack into one word: bits 0 to 2 hold the Kind (read through kKindMask),
    // bits 3 and 4 the NumberClass (read by Value::number_class with a shift of 3 and a mask of
    // 0x3), and bit 5 is kEscaped.
    uint32_t head;   // Kind, NumberClass << 3, escaped string << 5
    uint32_t start;  // offset of the value's first byte in the text
    uint32_t end;    // offset just after its last byte
    uint32_t a;      // boolean: its value; array/object: element/member count;
                     // escaped string: offset of its decoded bytes
    uint32_t b;      // array/object: index just past its last element; escaped string: length
};
// Five 32-bit words and no padding. This is also why every offset and index is a uint32_t, and why
// run() refuses texts that do not fit that range.
static_assert(sizeof(Node) == 20);

constexpr uint32_t kKindMask = 0x7;
constexpr uint32_t kEscaped = 1u << 5;

// Nodes in fixed blocks: the arena grows without moving what it holds, and never holds
// more than one block beyond what the document needs.
class NodeArena {
public:
    static constexpr uint32_t kBlockShift = 12;
    static constexpr uint32_t kBlockSize = 1u << kBlockShift;

    uint32_t size() const { return size_; }
    // Index i is split into a block number and a slot. With blocks of 4096 nodes, node 5000 is
    // slot 904 of block 1.
    Node& operator[](uint32_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
    const Node& operator[](uint32_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
    uint32_t push(const Node& node) {
        // A fresh block is needed whenever size_ is a multiple of the block size, including the
        // very first push at 0. Slots are left uninitialised because each one is written here
        // before anything reads it.
        if ((size_ & (kBlockSize - 1)) == 0) blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockSize));
        (*this)[size_] = node;
        return size_++;
    }

private:
    // Each block is a separate heap array, so growing this vector moves only the pointers, never
    // the nodes.
    std::vector<std::unique_ptr<Node[]>> blocks_;
    uint32_t size_ = 0;
};

}  // namespace

// The tree is shared by the Document and every Value taken from it, so views into `text` and
// `escaped` stay valid while any of them lives.
struct Tree {
    std::string text;
    NodeArena nodes;
    std::string escaped;                  // decoded strings that held escapes
    // Filled by the parser's white-space skipping. In a document that parses, every line feed lies
    // outside strings, so every one is recorded here.
    std::vector<uint32_t> line_starts;    // the offset after every line feed

    const Node& node(uint32_t i) const { return nodes[i]; }
    Position position(uint32_t offset) const {
        auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
        size_t line = static_cast<size_t>(after - line_starts.begin());
        return Position{line + 1, offset - (line == 0 ? 0 : line_starts[line - 1])};
    }
};

namespace {

Kind kind_of(const Node& n) { return static_cast<Kind>(n.head & kKindMask); }

}  // namespace

Kind Value::kind() const { return kind_of(tree_->node(index_)); }

// Any other kind reads as false rather than failing.
bool Value::boolean() const { return kind() == Kind::boolean && tree_->node(index_).a != 0; }

// Non-strings give an empty view. Callers who must tell that apart from "" check kind() first.
std::string_view Value::string() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::string) return {};
    if (n.head & kEscaped) return std::string_view(tree_->escaped).substr(n.a, n.b);
    // An unescaped string is the text between its quotes. For `"ab"` at offsets 0 to 4, this is
    // substr(1, 2).
    return std::string_view(tree_->text).substr(n.start + 1, n.end - n.start - 2);
}

ArrayView Value::array() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::array) return ArrayView(*this, 0);
    // An array's elements begin at the next node, and n.a of them are reached by stepping with
    // next(). A non-array yields a view with no elements.
    return ArrayView(Value(tree_, index_ + 1), n.a);
}

ObjectView Value::object() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::object) return ObjectView(*this, 0);
    return ObjectView(Value(tree_, index_ + 1), n.a);
}

Value::NumberClass Value::number_class() const {
    return static_cast<NumberClass>((tree_->node(index_).head >> 3) & 0x3);
}

namespace {

std::string_view literal_of(const Tree& tree, const Node& n) {
    return std::string_view(tree.text).substr(n.start, n.end - n.start);
}

// strtod follows the process locale's decimal point; JSON always uses ".".
locale_t c_numeric_locale() {
    // Created once, on first use, and kept for the life of the process. The static initialisation
    // makes the first call race-free.
    static locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

double parse_double(std::string_view literal) {
    // strtod_l needs a NUL-terminated string, and a view into the text has none.
    std::string owned(literal);
    return ::strtod_l(owned.c_str(), nullptr, c_numeric_locale());
}

// The magnitude of an integer literal (the parser has checked that it fits).
uint64_t magnitude_of(std::string_view literal) {
    if (literal.starts_with('-')) literal.remove_prefix(1);
    uint64_t magnitude = 0;
    // The result of from_chars is ignored because parse_number gave this class only after the same
    // digits converted without error.
    std::from_chars(literal.data(), literal.data() + literal.size(), magnitude);
    return magnitude;
}

}  // namespace

// A non-number, a negative integer or a float reads as 0. Check number_class() to tell that from a
// real 0.
uint64_t Value::as_unsigned() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::number || number_class() != NumberClass::unsigned_integer) return 0;
    return magnitude_of(literal_of(*tree_, n));
}

int64_t Value::as_signed() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::number || number_class() != NumberClass::signed_integer) return 0;
    uint64_t magnitude = magnitude_of(literal_of(*tree_, n));
    constexpr uint64_t min_magnitude = uint64_t{1} << 63;
    // Negating 2^63 as an int64_t would overflow, so the one magnitude whose negation is INT64_MIN
    // is mapped to it directly. Every other signed magnitude is between 1 and 2^63 - 1 and negates
    // cleanly.
    return magnitude == min_magnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

double Value::as_double() const {
    const Node& n = tree_->node(index_);
    if (kind_of(n) != Kind::number) return 0;
    switch (number_class()) {
        case NumberClass::unsigned_integer: return static_cast<double>(as_unsigned());
        case NumberClass::signed_integer: return static_cast<double>(as_signed());
        // Floats are parsed from their literal under the C locale on each call; nothing is cached
        // in the node.
        case NumberClass::floating: return parse_double(literal_of(*tree_, n));
    }
    return 0;
}

// The whole object is scanned and each match overwrites the last, so with duplicate keys the last
// member wins. A non-object finds nothing.
std::optional<Value> Value::find(std::string_view key) const {
    std::optional<Value> found;
    for (const Member& member : object())
        if (member.key == key) found = member.value;
    return found;
}

Position Value::start() const { return tree_->position(tree_->node(index_).start); }
Position Value::end() const { return tree_->position(tree_->node(index_).end); }

uint32_t Value::next() const {
    const Node& n = tree_->node(index_);
    Kind k = kind_of(n);
    // A container's b already points past all its descendants, so siblings are reached in one step
    // whatever the nesting depth. Scalars and keys occupy a single node.
    return k == Kind::array || k == Kind::object ? n.b : index_ + 1;
}

Value ArrayView::operator[](size_t index) const {
    auto it = begin();
    for (size_t k = 0; k < index && it != end(); ++k) ++it;
    return *it;
}

// key_ sits on a member's key node, and the value is always the node directly after it.
Member ObjectView::iterator::operator*() const {
    Value value(key_.tree_, key_.index_ + 1);
    return Member{key_.string(), value, key_};
}

// Steps past the value, skipping its whole subtree if it is a container, to land on the next key.
// left_ counts the members still to visit.
ObjectView::iterator& ObjectView::iterator::operator++() {
    key_.index_ = Value(key_.tree_, key_.index_ + 1).next();
    --left_;
    return *this;
}

Member ObjectView::operator[](size_t index) const {
    auto it = begin();
    for (size_t k = 0; k < index && it != end(); ++k) ++it;
    return *it;
}

// The new Document shares this one's tree and only changes the root index, so no nodes are copied.
Document Document::with_root(const Value& value) const { return Document(tree_, value.index_); }

// ---------------------------------------------------------------------------------------
// Parser

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which hex4 turns into an "invalid escape" error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For 0xE9 this gives 0xC3 0xA9. The escapes that
// reach here are at most 0x10FFFF and are never surrogates.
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

// kind goes into the low bits of head; a and b start at zero until a caller fills them.
Node make_node(Kind kind, size_t start, size_t end) {
    return Node{static_cast<uint32_t>(kind), static_cast<uint32_t>(start), static_cast<uint32_t>(end), 0, 0};
}

}  // namespace

// Recursive descent, one frame per nesting level, so the depth cap bounds the stack.
// Each function leaves `error_` set and returns false on the first error; positions
// follow the rule in the header: the bytes of the current line consumed so far, counting
// the offending byte when the error is about a byte that was looked at.
class Parser {
public:
    // tree_ is declared first and is therefore built before this body runs. The text moves into
    // the tree, and text_ views the tree's copy, so node offsets and unescaped strings point into
    // memory the Document keeps alive.
    Parser(std::string text, size_t max_depth) : max_depth_(max_depth) {
        tree_->text = std::move(text);
        text_ = tree_->text;
    }

    Result<Document> run() {
        // Offsets are 32-bit, and the limit also keeps "just past the end" representable.
        if (text_.size() >= std::numeric_limits<uint32_t>::max())
            return fail(fmt::format("a JSON text of {} bytes is too large to read", text_.size()));
        // The root is the first node pushed, so a successful parse always yields root index 0.
        uint32_t root = 0;
        if (!parse_value(root)) return fail(std::move(error_));
        // Anything but white space after the root is rejected, with the offending byte counted in
        // the column.
        if (skip_white_space()) return fail(error_text("trailing characters", after_peek()));
        return Document(std::move(tree_), root);
    }

private:
    std::shared_ptr<Tree> tree_ = std::make_shared<Tree>();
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
        // A raw line feed refused inside a string has been consumed without bumping line_. Its
        // error is therefore placed at column 0 of the following line, as white-space handling
        // would have counted it.
        if (index > line_start_ && text_[index - 1] == '\n') return {line_ + 1, 0};
        return {line_, index - line_start_};
    }
    Position here() const { return position_at(i_); }
    // Used when the error concerns the byte about to be read, so that byte is counted. At the end
    // of the text the position stays at the end.
    Position after_peek() const { return position_at(std::min(text_.size(), i_ + 1)); }

    static std::string error_text(std::string_view message, Position at) {
        return fmt::format("{} at line {} column {}", message, at.line, at.column);
    }
    bool error(std::string_view message, Position at) {
        error_ = error_text(message, at);
        return false;
    }

    uint32_t push(const Node& node) { return tree_->nodes.push(node); }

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
                // Recording every line start here lets Tree::position work after parsing without
                // the parser's counters.
                tree_->line_starts.push_back(static_cast<uint32_t>(i_));
            } else {
                return true;
            }
        }
        return false;
    }

    bool parse_value(uint32_t& out) {
        if (!skip_white_space()) return error("EOF while parsing a value", after_peek());
        size_t start = i_;
        // The first byte picks the grammar. A '-' or a digit starts a number, and anything else is
        // "expected value".
        switch (text_[i_]) {
            case 'n':
                if (!literal("null")) return false;
                out = push(make_node(Kind::null, start, i_));
                return true;
            case 't':
            case 'f': {
                bool value = text_[i_] == 't';
                if (!literal(value ? "true" : "false")) return false;
                Node node = make_node(Kind::boolean, start, i_);
                node.a = value ? 1 : 0;
                out = push(node);
                return true;
            }
            case '"':
                return parse_string_value(out);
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
            // The mismatching byte is consumed before the error, so it is counted. "nulx" fails at
            // column 4.
            if (text_[i_++] != expected) return error("expected ident", here());
        }
        return true;
    }

    // Follows the JSON number grammar: an optional '-', then a lone '0' or digits starting 1 to 9,
    // then an optional fraction and an optional exponent. Each fraction or exponent needs at least
    // one digit.
    bool parse_number(uint32_t& out) {
        size_t begin = i_;
        bool negative = text_[i_] == '-';
        if (negative) ++i_;
        if (at_end()) return error("EOF while parsing a value", here());
        size_t digits_begin = i_;
        char first = text_[i_++];
        if (first == '0') {
            // A leading zero may not be followed by a digit, so "01" is an invalid number.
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
        Value::NumberClass number_class = Value::NumberClass::floating;
        if (!is_float) {
            uint64_t magnitude = 0;
            // Only the integer digits are converted, without the sign. from_chars fails for
            // anything above 2^64 - 1, and the value then stays a float.
            auto [ptr, ec] = std::from_chars(text_.data() + digits_begin, text_.data() + digits_end, magnitude);
            (void)ptr;
            // "-0" is no integer (there is no negative zero among them), and beyond 2^63
            // a negative literal does not fit: both read as floats, as does anything
            // beyond 2^64.
            if (ec == std::errc{}) {
                // Examples: "42" is unsigned, "-9223372036854775808" (magnitude 2^63) is signed,
                // and "-0" and "-9223372036854775809" read as floats.
                if (!negative)
                    number_class = Value::NumberClass::unsigned_integer;
                else if (magnitude != 0 && magnitude <= (uint64_t{1} << 63))
                    number_class = Value::NumberClass::signed_integer;
            }
        }
        // Only floats can overflow a double here. "1e400" is refused, while "1e-400" underflows to
        // zero and is accepted.
        if (number_class == Value::NumberClass::floating && std::isinf(parse_double(text_.substr(begin, i_ - begin))))
            return error("number out of range", here());
        Node node = make_node(Kind::number, begin, i_);
        node.head |= static_cast<uint32_t>(number_class) << 3;
        out = push(node);
        return true;
    }

    // At the opening quote. A string without escapes is read in place from the text;
    // one with escapes is decoded into the tree's own buffer.
    bool parse_string_value(uint32_t& out) {
        size_t start = i_;
        ++i_;
        std::string decoded;
        bool escaped = false;
        if (!parse_string(decoded, escaped)) return false;
        Node node = make_node(Kind::string, start, i_);
        if (escaped) {
            node.head |= kEscaped;
            // Decoded strings are appended one after another, and the node records its slice by
            // offset (a) and length (b).
            node.a = static_cast<uint32_t>(tree_->escaped.size());
            node.b = static_cast<uint32_t>(decoded.size());
            tree_->escaped += decoded;
        }
        out = push(node);
        return true;
    }

    // Called just after the opening quote; leaves the reader after the closing one.
    // `out` receives the decoded text only when it holds an escape (`escaped`).
    bool parse_string(std::string& out, bool& escaped) {
        // segment marks the start of the raw bytes not yet copied. Runs without escapes are copied
        // in one piece, or not at all when the string has no escape.
        size_t segment = i_;
        for (;;) {
            while (i_ < text_.size()) {
                auto c = static_cast<unsigned char>(text_[i_]);
                // Stops at the closing quote, at an escape, or at a raw control byte, which JSON
                // forbids inside strings.
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (at_end()) return error("EOF while parsing a string", here());
            char c = text_[i_];
            if (c == '"') {
                // The final raw run goes into `out` only when escapes already forced decoding.
                // Otherwise the text is checked in place.
                if (escaped) out.append(text_.substr(segment, i_ - segment));
                std::string_view whole = escaped ? std::string_view(out) : text_.substr(segment, i_ - segment);
                ++i_;
                // Escapes always produce well-formed UTF-8, so this check rejects malformed raw
                // bytes. The error is placed after the closing quote.
                if (!is_valid_utf8(whole)) return error("invalid unicode code point", here());
                return true;
            }
            // Consumed before the control-byte error so that byte is counted. A raw line feed is
            // reported on the next line.
            ++i_;
            if (c != '\\')
                return error("control character (\\u0000-\\u001F) found while parsing a string", here());
            if (!escaped) {
                escaped = true;
                // At the first escape, the raw run before the backslash (i_ - 1 excludes it)
                // starts the decoded copy.
                out.assign(text_.substr(segment, i_ - 1 - segment));
            } else {
                out.append(text_.substr(segment, i_ - 1 - segment));
            }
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
        // With fewer than four bytes left, the reader jumps to the end so the EOF error is placed
        // there.
        if (text_.size() - i_ < 4) {
            i_ = text_.size();
            return error("EOF while parsing a string", here());
        }
        uint32_t n = 0;
        bool ok = true;
        // All four bytes are examined before judging, so a bad digit is reported just after the
        // fourth byte of the escape.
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
        // A trailing surrogate (DC00 to DFFF) with no leading one before it is refused.
        if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape", here());
        // Anything outside D800 to DBFF is a scalar value and is encoded directly.
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return true;
        }
        // A leading surrogate must be followed at once by a backslash and 'u'; any other byte
        // fails.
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

    // The check comes before the increment, so max_depth levels are allowed. With max_depth 2,
    // "[[1]]" parses but the third '[' of "[[[1]]]" fails. It also consumes the opening bracket.
    bool enter() {
        if (depth_ >= max_depth_) return error("recursion limit exceeded", after_peek());
        ++depth_;
        ++i_;
        return true;
    }

    // The container's node goes first and learns its count and extent when it closes.
    bool parse_array(uint32_t& out) {
        size_t start = i_;
        if (!enter()) return false;
        // Pushed before its elements so they follow it in document order. start doubles as a
        // placeholder end until close() fills in the real extent.
        uint32_t self = push(make_node(Kind::array, start, start));
        uint32_t count = 0;
        if (!skip_white_space()) return error("EOF while parsing a list", after_peek());
        if (text_[i_] != ']') {
            for (;;) {
                uint32_t item = 0;
                if (!parse_value(item)) return false;
                ++count;
                if (!skip_white_space()) return error("EOF while parsing a list", after_peek());
                if (text_[i_] == ']') break;
                if (text_[i_] != ',') return error("expected `,` or `]`", after_peek());
                ++i_;
                if (!skip_white_space()) return error("EOF while parsing a value", after_peek());
                // A ']' right after a comma is refused, with the bracket counted in the column.
                if (text_[i_] == ']') return error("trailing comma", after_peek());
            }
        }
        ++i_;
        --depth_;
        close(self, count);
        out = self;
        return true;
    }

    bool parse_object(uint32_t& out) {
        size_t start = i_;
        if (!enter()) return false;
        uint32_t self = push(make_node(Kind::object, start, start));
        uint32_t count = 0;
        if (!skip_white_space()) return error("EOF while parsing an object", after_peek());
        if (text_[i_] != '}') {
            for (;;) {
                // Each member is pushed as a key string node followed by its value nodes, which is
                // the layout ObjectView's iterator relies on.
                if (text_[i_] != '"') return error("key must be a string", after_peek());
                uint32_t key = 0;
                if (!parse_string_value(key)) return false;
                if (!skip_white_space()) return error("EOF while parsing an object", after_peek());
                if (text_[i_] != ':') return error("expected `:`", after_peek());
                ++i_;
                uint32_t value = 0;
                if (!parse_value(value)) return false;
                ++count;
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
        close(self, count);
        out = self;
        return true;
    }

    // Called after the closing bracket is consumed, so end is just past it.
    void close(uint32_t self, uint32_t count) {
        Node& node = tree_->nodes[self];
        node.end = static_cast<uint32_t>(i_);
        node.a = count;
        // Everything pushed since `self` belongs to this container, so the current size is the
        // index just past its last descendant.
        node.b = tree_->nodes.size();
    }
};

Result<Document> parse(std::string_view text, ParseOptions options) {
    // Copies the caller's text into the tree, since the Document must own what its views point
    // into.
    return Parser(std::string(text), options.max_depth).run();
}

// Takes ownership of the text, avoiding the copy made by parse().
Result<Document> parse_owned(std::string text, ParseOptions options) {
    return Parser(std::move(text), options.max_depth).run();
}

namespace {

// The shortest text that reads back as the same double, in plain decimal between 1e-5
// and 1e16 and with an exponent outside; always with a fraction or an exponent, so a
// float never reads like an integer ("1.0", "1000.0", "1e16", "1.5e-7").
std::string float_text(double x) {
    // NaN and infinities get fixed words, since they have no JSON form. This text only appears in
    // messages.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // signbit rather than x < 0, so -0.0 keeps its sign and prints "-0.0".
    std::string out = std::signbit(x) ? "-" : "";
    x = std::fabs(x);
    if (x == 0) return out + "0.0";
    char buffer[64];
    // The scientific form of to_chars without a precision gives the shortest digits that read back
    // exactly, such as "1.5e+03" for 1500.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    // from_chars does not accept a leading '+', so it is stripped from the exponent.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    int length = static_cast<int>(digits.size());
    // For "1.5e+03" the digits are "15" and point is 4. The first branch pads this to "1500.0".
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

// Describes the value found, for "invalid type" and similar messages. Strings are quoted through
// debug_quoted.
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
    // Used for message_without_value, which never repeats the offending value.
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

// Floats are wrong types. Negative integers and integers above U's maximum are invalid values,
// reported where the value ends. For example, 70000 into a u16 gives "invalid value: integer
// `70000`, expected u16".
template <class U>
Decoded decode_unsigned(const Value& v, U& out, std::string_view expected) {
    if (v.kind() != Kind::number || v.number_class() == Value::NumberClass::floating)
        return std::unexpected(invalid_type(v, expected));
    auto out_of_range = [&](auto value) {
        DecodeError e = error_at(fmt::format("invalid value: integer `{}`, expected {}", value, expected), v.end());
        e.message_without_value = fmt::format("invalid value: integer, expected {}", expected);
        return std::unexpected(std::move(e));
    };
    // A signed integer is always negative here, so it never fits an unsigned target.
    if (v.number_class() == Value::NumberClass::signed_integer) return out_of_range(v.as_signed());
    if (v.as_unsigned() > std::numeric_limits<U>::max()) return out_of_range(v.as_unsigned());
    out = static_cast<U>(v.as_unsigned());
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoding

std::string DecodeError::text() const {
    // Without a position the message stands alone. Otherwise the position is appended in the same
    // form as parse errors.
    if (!at) return message;
    return fmt::format("{} at line {} column {}", message, at->line, at->column);
}

DecodeError invalid_type(const Value& v, std::string_view expected) {
    // A container is reported where it opens, a scalar where it ends.
    bool container = v.kind() == Kind::array || v.kind() == Kind::object;
    DecodeError e = error_at(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected),
                             container ? v.start() : v.end());
    // The same message with only the kind of the value, for places that must not echo the input.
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

// Decodes every member as a boolean. The result is built aside and assigned only on success, so
// `out` is untouched when any member fails.
Decoded decode(const Value& v, std::map<std::string, bool>& out) {
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, bool> entries;
    for (const auto& member : v.object()) {
        bool b = false;
        if (auto r = decode(member.value, b); !r) return r;
        // insert_or_assign makes the last of duplicate keys win.
        entries.insert_or_assign(std::string(member.key), b);
    }
    out = std::move(entries);
    return {};
}

// Accepts a record either as an array with fields in declaration order, or as an object with
// fields by name. Each field's own decode writes its target.
Decoded read_record(const Value& v, std::string_view expected, std::span<const Field> fields) {
    // Array form: trailing fields may be missing only if they are not required. For example, two
    // items against three fields whose third is optional is accepted.
    if (v.kind() == Kind::array) {
        const ArrayView items = v.array();
        auto item = items.begin();
        for (size_t k = 0; k < fields.size(); ++k) {
            if (k < items.size()) {
                if (auto r = fields[k].decode(*item); !r) return r;
                ++item;
            } else if (fields[k].required) {
                return std::unexpected(error_at(
                    fmt::format("invalid length {}, expected {} with {} elements", items.size(), expected, fields.size()),
                    v.end()));
            }
        }
        // Surplus items are refused only after all present fields decoded, so a field error is
        // reported first.
        if (items.size() > fields.size())
            return std::unexpected(
                error_at(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.end()));
        return {};
    }
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, expected));

    // Records have a handful of fields; this runs once per record of a large list.
    constexpr size_t kMaxFields = 64;
    // The seen-set is one 64-bit mask with one bit per field, which caps a record at 64 fields.
    if (fields.size() > kMaxFields) return std::unexpected(error_at("a record of more than 64 fields", v.start()));
    uint64_t seen = 0;
    for (const Member& member : v.object()) {
        size_t k = 0;
        while (k < fields.size() && fields[k].name != member.key) ++k;
        if (k == fields.size()) continue;  // unknown keys are skipped
        const uint64_t bit = uint64_t{1} << k;
        // The second occurrence of a known field is refused where its key ends. Unknown keys may
        // repeat freely.
        if (seen & bit) return std::unexpected(error_at(fmt::format("duplicate field `{}`", member.key), member.key_end()));
        seen |= bit;
        if (auto r = fields[k].decode(member.value); !r) return r;
    }
    // Required fields are checked only after every member decoded, and a missing one is reported
    // at the object's end.
    for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !(seen & (uint64_t{1} << k)))
            return std::unexpected(error_at(fmt::format("missing field `{}`", fields[k].name), v.end()));
    return {};
}

// ---------------------------------------------------------------------------------------
// Writing

Result<std::string> to_pretty_text(const Ordered& document) {
    try {
        // Indented by two spaces and ended with a line feed. nlohmann's dump throws, among other
        // cases, when a string holds invalid UTF-8, and that text becomes the error.
        return document.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// The same error handling as the pretty form, without indentation or a final line feed.
Result<std::string> to_compact_text(const Ordered& document) {
    try {
        return document.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace baydock::common::json
