// A YAML document as a small tree, built from the events of libyaml's parser.
//
// libyaml only tokenizes and parses; the tree is ours, so that what a hostile file can
// cost stays bounded:
// - an alias is the node its anchor names, never a copy, so "billion laughs" documents
//   cost no more than their text (readers that walk aliased nodes repeatedly must bound
//   that walk themselves);
// - nesting deeper than `max_depth` is refused while the events arrive;
// - every syntax error is refused with the parser's own text and position.
//
// Errors are whole texts with a position: "did not find expected node content at line 1
// column 1 (while parsing a block node at line 1 column 1)", "found undefined alias `x`
// at line 2 column 6", "recursion limit exceeded at line 1 column 257". Lines and
// columns count from 1 (columns in characters, as libyaml counts them).
//
// A Document is an immutable value: copies share one tree and may be read from any
// number of threads. A Node is a view into a Document and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace baydock::common::yaml {

struct Mark {
    size_t line = 0;
    size_t column = 0;
};

enum class Kind : uint8_t { scalar, sequence, mapping };

struct Tree;

class Node {
public:
    Kind kind() const;
    bool is_scalar() const { return kind() == Kind::scalar; }
    bool is_sequence() const { return kind() == Kind::sequence; }
    bool is_mapping() const { return kind() == Kind::mapping; }
    // A plain (unquoted), untagged scalar that YAML reads as null: empty, "~", "null",
    // "Null" or "NULL". A quoted "null" is a text.
    bool is_null() const;
    // A scalar that is not null.
    bool is_text() const { return is_scalar() && !is_null(); }

    // The scalar's text, as the parser decoded it (escapes and folding applied).
    std::string_view text() const;
    // The explicit tag as the parser resolved it ("tag:yaml.org,2002:merge" for
    // "!!merge"), or "" when the node has none.
    std::string_view tag() const;
    // A scalar written without quotes and without a block indicator.
    bool is_plain() const;

    // Items of a sequence, entries of a mapping; 0 for a scalar.
    size_t size() const;
    Node item(size_t index) const;   // a sequence's item
    Node key(size_t index) const;    // a mapping's entry key, in document order
    Node value(size_t index) const;  // a mapping's entry value

    // Where the node starts (its anchor or tag, if it has one).
    Mark mark() const;

    // The same node: every alias of an anchor is equal to the anchored node.
    bool operator==(const Node& other) const { return tree_ == other.tree_ && index_ == other.index_; }

private:
    friend class Document;
    Node(const Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
    const Tree* tree_;
    uint32_t index_;
};

struct ParseOptions {
    // Sequences and mappings nested deeper than this are "recursion limit exceeded".
    size_t max_depth = 256;
};

class Document {
public:
    // The root node; none when the text holds no document (empty, or comments only).
    std::optional<Node> root() const;

private:
    friend Result<Document> parse(std::string_view text, ParseOptions options);
    explicit Document(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
    std::shared_ptr<const Tree> tree_;
};

// Parses a text that holds at most one document; a second one is refused ("deserializing
// from YAML containing more than one document is not supported") rather than dropped.
// The text must be UTF-8 (the caller checks: the error would otherwise be libyaml's).
[[nodiscard]] Result<Document> parse(std::string_view text, ParseOptions options = {});

}  // namespace baydock::common::yaml
