/*
 * Tests the JSON reader, the record decoder and the writer by comparing exact outputs, including
 * full error strings. An error's "line L column C" suffix counts lines from 1 and, on that line,
 * the bytes read so far, so the column usually names the offending byte and is 0 before any byte
 * of a line is read. Values returned by parse() are walked by index and by key, and a Document can
 * be re-rooted at an inner value. The decoder fills a record through read_record and parse_as, and
 * the writer serializes an Ordered tree as compact or pretty text.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace baydock::common::json {
namespace {

// Returns the parser's message on failure and the marker "(parsed)" on success, so a text that
// unexpectedly parses fails the comparison instead of matching some expected message.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
    auto v = parse(text, options);
    if (v) return "(parsed)";
    return v.error();
}

TEST(JsonParse, RefusesIllFormedTextWithTheMessageAndPosition) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"only blanks", "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"bare word", "NaN", "expected value at line 1 column 1"},
        {"comment", "// note\n{}", "expected value at line 1 column 1"},
        {"second value", "{} x", "trailing characters at line 1 column 4"},
        {"cut literal", "nul", "EOF while parsing a value at line 1 column 3"},
        {"misspelt literal", "[trux]", "expected ident at line 1 column 5"},
        {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"number as key", "{1:2}", "key must be a string at line 1 column 2"},
        {"key after comma not a string", "{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"open array", "[", "EOF while parsing a list at line 1 column 1"},
        {"open array after element", "[1", "EOF while parsing a list at line 1 column 2"},
        {"open object", "{", "EOF while parsing an object at line 1 column 1"},
        {"member without value", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"comma at the end", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
        {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"cut hex escape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"lone trailing surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate alone", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate then other escape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"leading surrogate then letter", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"not UTF-8 in string", "\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
        {"not UTF-8 in key", "{\"\xC3\":1}", "invalid unicode code point at line 1 column 4"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"bare minus", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus then letter", "-a", "invalid number at line 1 column 2"},
        {"point at the end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point without digits", "1.e3", "invalid number at line 1 column 3"},
        {"exponent at the end", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
        {"plus sign", "+1", "expected value at line 1 column 1"},
        {"float too large", "[1e400]", "number out of range at line 1 column 6"},
        {"negative float too large", "-1e400", "number out of range at line 1 column 6"},
        {"later line", "{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
        {"carriage return and line feed", "{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
    };
    // The rows share one assertion, so SCOPED_TRACE attaches the row name to any failure report.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_error(row.text), row.error);
    }
}

TEST(JsonParse, DecodesEscapesAndKeepsRawUnicode) {
    struct Row {
        const char* name;
        std::string text;
        std::string value;
    };
    const Row rows[] = {
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"basic plane escape", R"("caf\u00e9 \u20AC")", "caf\u00e9 \u20ac"},
        {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
        {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
        {"raw UTF-8 and DEL", "\"\u00e9\U0001F600\x7f\"", "\u00e9\U0001F600\x7f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto v = parse(row.text);
        ASSERT_TRUE(v) << v.error();
        ASSERT_EQ(v->kind(), Kind::string);
        EXPECT_EQ(v->root().string(), row.value);
    }
}

TEST(JsonParse, ClassifiesNumbersAtTheEdges) {
    using NC = Value::NumberClass;
    struct Row {
        const char* text;
        NC number_class;
        double value;
    };
    // Integers that fit uint64 are unsigned, and negatives that fit int64 are signed; a fraction,
    // an exponent, "-0" or a value one past either limit is floating.
    const Row rows[] = {
        {"0", NC::unsigned_integer, 0},
        {"18446744073709551615", NC::unsigned_integer, 18446744073709551615.0},
        {"18446744073709551616", NC::floating, 18446744073709551616.0},
        {"-1", NC::signed_integer, -1},
        {"-9223372036854775808", NC::signed_integer, -9223372036854775808.0},
        {"-9223372036854775809", NC::floating, -9223372036854775809.0},
        {"-0", NC::floating, -0.0},
        {"1.0", NC::floating, 1.0},
        {"1e3", NC::floating, 1000.0},
        {"25E-1", NC::floating, 2.5},
        {"1e-400", NC::floating, 0.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = parse(row.text);
        ASSERT_TRUE(v) << v.error();
        ASSERT_EQ(v->kind(), Kind::number);
        EXPECT_EQ(v->root().number_class(), row.number_class);
        // Doubles are compared exactly; "1e-400" underflows to 0.0 and parses, whereas "1e400" in
        // the error table is refused as out of range.
        EXPECT_EQ(v->root().as_double(), row.value);
    }
    // As a double, 18446744073709551615 rounds to 2^64, the same value as the next row, so only
    // as_unsigned shows that the exact maximum is kept.
    EXPECT_EQ(parse("18446744073709551615")->root().as_unsigned(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808")->root().as_signed(), std::numeric_limits<int64_t>::min());
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign of "-0" is checked separately.
    EXPECT_TRUE(std::signbit(parse("-0")->root().as_double()));
}

TEST(JsonParse, CapsNestingDepthWithoutExhaustingTheStack) {
    // 128 nested arrays are accepted; the 129th opener is refused at its own column.
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
    EXPECT_EQ(parse_error(std::string(129, '[') + std::string(129, ']')),
              "recursion limit exceeded at line 1 column 129");
    // A million unclosed openers fail at the same column as 129 do, so the parser stops at the
    // limit instead of reading on or recursing further.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int k = 0; k < 200'000; ++k) objects += "{\"a\":";
    // Each "{\"a\":" is five bytes and opens one level, so the 129th brace sits at 128 × 5 + 1 =
    // 641.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
    // With max_depth 2 the two arrays are accepted, and the object, the third opener, is refused
    // at column 3.
    EXPECT_EQ(parse_error("[[{}]]", ParseOptions{.max_depth = 2}), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonParse, RemembersWhereValuesAndKeysEnd) {
    auto v = parse("{\n  \"a\": [1, {\"b\": null}],\n  \"a\": 2\n}");
    ASSERT_TRUE(v) << v.error();
    const Value root = v->root();
    ASSERT_EQ(root.object().size(), 2u);
    // The second line is `  "a": [1, {"b": null}],`: the key's closing quote is byte 5, and the
    // array opens at byte 8, after seven bytes read, and closes at byte 23.
    const Member first = root.object()[0];
    EXPECT_EQ(first.key_end().line, 2u);
    EXPECT_EQ(first.key_end().column, 5u);
    EXPECT_EQ(first.value.start().column, 7u);
    EXPECT_EQ(first.value.end().column, 23u);
    EXPECT_EQ(root.end().line, 4u);
    EXPECT_EQ(root.end().column, 1u);
    // find() gives the last member of a key, as a map would hold it.
    ASSERT_TRUE(root.find("a"));
    EXPECT_EQ(root.find("a")->as_unsigned(), 2u);
    EXPECT_FALSE(root.find("b"));
    // find() on an array value yields nothing instead of failing.
    EXPECT_FALSE(first.value.find("a"));
}

TEST(JsonParse, WalksNestedValuesInDocumentOrder) {
    // Each container is followed by its whole subtree: siblings must skip over it.
    auto v = parse(R"({"a": [[1, 2], {"x": [3], "y": {}}, "s\u00e9"], "b": {"c": [true, false, null]}, "d": -4})");
    ASSERT_TRUE(v) << v.error();
    const Value root = v->root();
    std::vector<std::string> keys;
    for (const Member& member : root.object()) keys.emplace_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));
    // A contains a nested array, an object and an escaped string; reaching each element by index
    // checks that siblings skip whole subtrees.
    const ArrayView a = root.find("a")->array();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].array()[1].as_unsigned(), 2u);
    EXPECT_EQ(a[1].find("x")->array()[0].as_unsigned(), 3u);
    EXPECT_TRUE(a[1].find("y")->object().empty());
    EXPECT_EQ(a[2].string(), "s\u00e9");
    const ArrayView c = root.find("b")->find("c")->array();
    EXPECT_TRUE(c[0].boolean());
    EXPECT_FALSE(c[1].boolean());
    EXPECT_TRUE(c[2].is_null());
    EXPECT_EQ(root.find("d")->as_signed(), -4);

    // A value of the document stays readable through a document rooted at it, after
    // the original is gone.
    Document inner = [&] {
        auto parsed = parse(R"({"args": {"name": "Ada"}})");
        return parsed->with_root(*parsed->find("args"));
    }();
    ASSERT_TRUE(inner.find("name"));
    EXPECT_EQ(inner.find("name")->string(), "Ada");
}

// A record with a field of every decoder type.
struct Sample {
    std::string name;
    uint32_t count = 0;
    bool flag = false;
    uint16_t port = 0;
    uint64_t big = 0;
    std::vector<std::string> tags;
    std::optional<std::string> note;
    std::map<std::string, bool> prefs;
};

// Fields are bound by reference to the local s, and out is assigned only after read_record
// succeeds, so a failed decode leaves the caller's Sample unchanged. The field list fixes the
// order in which an array fills fields by position and the order in which missing fields are
// reported, with "name" before "count".
Decoded decode(const Value& v, Sample& out) {
    Sample s;
    const Field fields[] = {
        required("name", s.name),     required("count", s.count),  optional("flag", s.flag),
        optional("port", s.port),     optional("big", s.big),      optional("tags", s.tags),
        optional("note", s.note),     optional("prefs", s.prefs),
    };
    if (auto r = read_record(v, "struct Sample", fields); !r) return r;
    out = std::move(s);
    return {};
}

// Same marker scheme as parse_error: "(decoded)" cannot match any expected message.
std::string decode_error(std::string_view text) {
    auto r = parse_as<Sample>(text);
    if (r) return "(decoded)";
    return r.error();
}

TEST(JsonDecode, NamesTheMismatchAndWhereItStands) {
    struct Row {
        const char* name;
        const char* text;
        const char* error;
    };
    // Scalar type errors point at the end of the value, as `{"name": 5` at column 10, while arrays
    // and objects point at their opening byte. A duplicate points at the repeated key's closing
    // quote, column 20 in `{"name": "a", "name": "a"}`, and a missing field points at the record's
    // closing brace. Errors come in document order, so whichever of a type error or a duplicate
    // appears first is reported.
    const Row rows[] = {
        {"integer for a string", R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"null for a required string", R"({"name": null, "count": 1})", "invalid type: null, expected a string at line 1 column 13"},
        {"string for u32", R"({"name": "a", "count": "x"})", "invalid type: string \"x\", expected u32 at line 1 column 26"},
        {"escaped string shown debug-quoted", R"({"count": "a\"b\n\u0007"})", "invalid type: string \"a\\\"b\\n\\u{7}\", expected u32 at line 1 column 24"},
        {"negative for u32", R"({"count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {"fraction for u32", R"({"count": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
        {"whole float for u32", R"({"count": 1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        {"exponent for u32", R"({"count": 1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
        {"negative zero for u32", R"({"count": -0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
        {"u32 overflow", R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {"u16 overflow", R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
        {"u64 overflow", R"({"big": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
        {"boolean for u32", R"({"count": true})", "invalid type: boolean `true`, expected u32 at line 1 column 14"},
        {"array for u32 at its opening", R"({"count": [1]})", "invalid type: sequence, expected u32 at line 1 column 10"},
        {"object for u32 at its opening", R"({"count": {}})", "invalid type: map, expected u32 at line 1 column 10"},
        {"string for a boolean", R"({"flag": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
        {"string for a sequence", R"({"tags": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
        {"number in a sequence of strings", R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
        {"array for a map", R"({"prefs": []})", "invalid type: sequence, expected a map at line 1 column 10"},
        {"string in a map of booleans", R"({"prefs": {"a": "x"}})", "invalid type: string \"x\", expected a boolean at line 1 column 19"},
        {"null in a map of booleans", R"({"prefs": {"a": null}})", "invalid type: null, expected a boolean at line 1 column 20"},
        {"integer for an optional string", R"({"note": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"missing field at the closing brace", "{\"flag\": true,\n \"count\": 1\n}", "missing field `name` at line 3 column 1"},
        {"missing fields in declared order", R"({})", "missing field `name` at line 1 column 2"},
        {"second missing field", R"({"name": "a"})", "missing field `count` at line 1 column 13"},
        {"duplicate field after its key", R"({"name": "a", "name": "a"})", "duplicate field `name` at line 1 column 20"},
        {"duplicate null optional", R"({"note": null, "note": null})", "duplicate field `note` at line 1 column 21"},
        {"type error before a later duplicate", R"({"count": "x", "count": 1})", "invalid type: string \"x\", expected u32 at line 1 column 13"},
        {"duplicate before a later type error", R"({"count": 1, "count": 2, "name": 5})", "duplicate field `count` at line 1 column 20"},
        {"type error before a missing field", R"({"tags": 1})", "invalid type: integer `1`, expected a sequence at line 1 column 10"},
        {"string for the record", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"null for the record", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"positional array too short", R"(["a"])", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
        {"positional array too long", R"(["a", 1, true, 1, 1, [], null, {}, 9])", "invalid length 9, expected fewer elements in array at line 1 column 37"},
        {"positional element of the wrong type", R"(["a", "1"])", "invalid type: string \"1\", expected u32 at line 1 column 9"},
        {"syntax error first", R"({"name": 5, "count": ])", "expected value at line 1 column 22"},
    };
    // In "u64 overflow" the number was already classed as floating by the parser, so it fails as a
    // type error rather than a value error.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_error(row.text), row.error);
    }
}

TEST(JsonDecode, FillsEveryFieldAndSkipsUnknownMembers) {
    // The unknown members "extra" and "more" are skipped even with nested content, and a null
    // "note" leaves the optional empty.
    auto s = parse_as<Sample>(R"({
        "extra": {"deep": [1, {"x": null}], "n": -2.5e10},
        "name": "n", "count": 4294967295, "flag": true, "port": 65535,
        "big": 18446744073709551615, "tags": ["a", "b"], "note": null,
        "prefs": {"storage": true, "x": true, "storage": false},
        "more": "text"
    })");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "n");
    EXPECT_EQ(s->count, 4294967295u);
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->port, 65535u);
    EXPECT_EQ(s->big, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(s->note);
    // A repeated map key keeps its last value.
    EXPECT_EQ(s->prefs, (std::map<std::string, bool>{{"storage", false}, {"x", true}}));

    // An array fills fields by position in the order of decode's field list; the seven elements
    // stop before "prefs", which keeps its default empty map.
    auto positional = parse_as<Sample>(R"(["p", 7, false, 8, 9, ["t"], "n"])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->name, "p");
    EXPECT_EQ(positional->port, 8u);
    EXPECT_EQ(positional->big, 9u);
    EXPECT_EQ(positional->note, "n");
    EXPECT_TRUE(positional->prefs.empty());
}

TEST(JsonDecode, FailedDecodeLeavesTheTargetAlone) {
    auto v = parse(R"(["a", 5])");
    ASSERT_TRUE(v);
    std::vector<std::string> tags{"kept"};
    // "a" decodes, but the second element 5 is not a string, so the whole vector decode fails and
    // tags still holds only "kept".
    EXPECT_FALSE(decode(v->root(), tags));
    EXPECT_EQ(tags, std::vector<std::string>{"kept"});
    std::optional<std::string> note = "kept";
    // The integer 5 is not a string, so the optional keeps its earlier value instead of being
    // reset.
    EXPECT_FALSE(decode(v->root().array()[1], note));
    EXPECT_EQ(note, "kept");
}

TEST(JsonDecode, ShowsFloatsInShortestFormWithAFractionOrExponent) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.00001, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // "{:.17e}" writes each value with an exponent and enough digits to round-trip, so each
        // parses as a floating number equal to row.value.
        auto v = parse(fmt::format("{:.17e}", row.value));
        ASSERT_TRUE(v) << v.error();
        auto e = invalid_type(v->root(), "u32");
        // In these rows 1e15 and 0.00001 print in fixed notation, with ".0" added to the whole
        // number, while 1e16 and 1.5e-7 take an exponent; in every row the digits are the shortest
        // that give back the same double.
        EXPECT_EQ(e.message, fmt::format("invalid type: floating point `{}`, expected u32", row.text));
    }
}

TEST(JsonWrite, KeepsMemberOrderAndFloatFractions) {
    Ordered doc = Ordered::object();
    doc["zeta"] = 100.0;
    doc["alpha"] = Ordered::array();
    doc["nan"] = std::numeric_limits<double>::quiet_NaN();
    doc["inf"] = -std::numeric_limits<double>::infinity();
    doc["text"] = "\u00e9/\x1f\t";
    EXPECT_EQ(to_compact_text(doc).value(),
              "{\"zeta\":100.0,\"alpha\":[],\"nan\":null,\"inf\":null,\"text\":\"\u00e9/\\u001f\\t\"}");
    // Pretty text indents by two spaces, puts a blank after each colon and ends with a newline.
    EXPECT_EQ(to_pretty_text(doc).value(),
              "{\n  \"zeta\": 100.0,\n  \"alpha\": [],\n  \"nan\": null,\n  \"inf\": null,\n"
              "  \"text\": \"\u00e9/\\u001f\\t\"\n}\n");
}

TEST(JsonWrite, InvalidUtf8BecomesTheErrorText) {
    Ordered doc = Ordered::object();
    doc["ref"] = "a\xFF";
    // Invalid UTF-8 comes back as an error value rather than text; index 1 is the offset of 0xFF
    // in "a\xFF", and both writers give the same message.
    EXPECT_EQ(to_compact_text(doc).error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
    EXPECT_EQ(to_pretty_text(doc).error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
}

}  // namespace
}  // namespace baydock::common::json
