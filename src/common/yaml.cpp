// The YAML tree: libyaml's events gathered into one vector of nodes.
#include "common/yaml.hpp"

#include <yaml.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace baydock::common::yaml {

// One node's record; a scalar's text lies in Tree::scalars, and a collection's children form one
// block of Tree::children.
struct NodeData {
    Kind kind = Kind::scalar;
    bool plain = false;
    uint32_t tag = 0;  // index into Tree::tags; 0 is "no tag"
    uint32_t text_offset = 0;
    uint32_t text_length = 0;
    uint32_t first = 0;  // into Tree::children: items, or key and value per entry
    uint32_t count = 0;  // items or entries
    Mark mark;
};

// Every node lives in one flat vector addressed by uint32_t index; root stays empty until a node
// is placed while no collection is open.
struct Tree {
    std::vector<NodeData> nodes;
    std::vector<uint32_t> children;
    std::string scalars;            // every scalar's text, one after the other
    // Entry 0 is the empty tag, so tag() of an untagged node returns "" without a special case.
    std::vector<std::string> tags{""};
    std::optional<uint32_t> root;
};

Kind Node::kind() const { return tree_->nodes[index_].kind; }

bool Node::is_null() const {
    const NodeData& n = tree_->nodes[index_];
    // Quoted, block or tagged scalars are never null, even when their text is "null".
    if (n.kind != Kind::scalar || !n.plain || n.tag != 0) return false;
    std::string_view t = text();
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string_view Node::text() const {
    const NodeData& n = tree_->nodes[index_];
    // The view points into the shared scalars string, so it stays valid as long as the Tree does.
    return std::string_view(tree_->scalars).substr(n.text_offset, n.text_length);
}

std::string_view Node::tag() const { return tree_->tags[tree_->nodes[index_].tag]; }

bool Node::is_plain() const { return tree_->nodes[index_].plain; }

size_t Node::size() const { return tree_->nodes[index_].count; }

// Items sit at children[first .. first + count).
Node Node::item(size_t index) const { return Node(tree_, tree_->children[tree_->nodes[index_].first + index]); }

// Mapping entries alternate key and value: with first = 4, key(1) is children[6] and value(1) is
// children[7].
Node Node::key(size_t index) const {
    return Node(tree_, tree_->children[tree_->nodes[index_].first + 2 * index]);
}

Node Node::value(size_t index) const {
    return Node(tree_, tree_->children[tree_->nodes[index_].first + 2 * index + 1]);
}

Mark Node::mark() const { return tree_->nodes[index_].mark; }

// Without a placed node (empty text or comments only) there is no root.
std::optional<Node> Document::root() const {
    if (!tree_->root) return std::nullopt;
    return Node(tree_.get(), *tree_->root);
}

namespace {

// Offsets and indices are 32-bit; no YAML file this program reads comes near this.
constexpr size_t kMaxTextBytes = size_t{1} << 30;

std::string at(Mark mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

// libyaml counts lines and columns from 0; adding 1 makes them count from 1 as the messages
// promise.
Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

// Where a byte offset stands, for the reader's errors (which carry only the offset).
Mark mark_at_offset(std::string_view text, size_t offset) {
    Mark mark{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++mark.line;
            mark.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++mark.column;
        }
    }
    return mark;
}

std::string parser_error(const yaml_parser_t& parser, std::string_view text) {
    // A memory error carries no position worth showing.
    if (parser.error == YAML_MEMORY_ERROR) return "out of memory while parsing";
    std::string out = parser.problem ? parser.problem : "invalid YAML";
    // Reader errors set only problem_offset; the scanner and parser set problem_mark instead.
    if (parser.error == YAML_READER_ERROR) {
        out += at(mark_at_offset(text, parser.problem_offset));
    } else {
        out += at(mark_of(parser.problem_mark));
    }
    // The context names the construct being parsed and where it began.
    if (parser.context) out += fmt::format(" ({}{})", parser.context, at(mark_of(parser.context_mark)));
    return out;
}

// A null pointer reads as an empty view, so absent anchors and tags both come out as "".
std::string_view chars(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string_view(); }

class Builder {
public:
    explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

    // Events must arrive in the parser's order; stream start and end and document end fall to the
    // default case and change nothing.
    Result<void> take(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_DOCUMENT_START_EVENT:
                // Each document start is counted, so the second one is refused before any of its
                // nodes are built.
                if (++documents_ > 1)
                    return fail("deserializing from YAML containing more than one document is not supported");
                return {};
            case YAML_ALIAS_EVENT: {
                std::string name(chars(event.data.alias.anchor));
                auto found = anchors_.find(name);
                if (found == anchors_.end())
                    return fail(fmt::format("found undefined alias `{}`{}", name, at(mark_of(event.start_mark))));
                // The alias places the anchored node's index once more, so every alias shares one
                // node instead of copying the subtree.
                place(found->second);
                return {};
            }
            case YAML_SCALAR_EVENT: {
                const auto& s = event.data.scalar;
                NodeData n;
                n.kind = Kind::scalar;
                n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
                n.tag = tag_index(chars(s.tag));
                // The offset is the length of scalars before the append, so texts lie end to end.
                n.text_offset = static_cast<uint32_t>(tree_.scalars.size());
                n.text_length = static_cast<uint32_t>(s.length);
                tree_.scalars.append(reinterpret_cast<const char*>(s.value), s.length);
                n.mark = mark_of(event.start_mark);
                // The anchor is registered before placement, under the node's index.
                place(add(n, chars(s.anchor)));
                return {};
            }
            case YAML_SEQUENCE_START_EVENT:
                return open(Kind::sequence, event.data.sequence_start.anchor, event.data.sequence_start.tag,
                            event.start_mark);
            case YAML_MAPPING_START_EVENT:
                return open(Kind::mapping, event.data.mapping_start.anchor, event.data.mapping_start.tag,
                            event.start_mark);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                close();
                return {};
            default:
                return {};
        }
    }

    Tree finish() { return std::move(tree_); }

private:
    // The collection's node index, and the length of pending_ when it opened, which marks where
    // its own children begin.
    struct Frame {
        uint32_t node;
        size_t pending_base;
    };

    uint32_t tag_index(std::string_view tag) {
        if (tag.empty()) return 0;
        // Equal tag texts share one index; the first distinct tag gets 1, since 0 is taken by the
        // empty tag.
        auto [it, added] = tag_ids_.try_emplace(std::string(tag), static_cast<uint32_t>(tree_.tags.size()));
        if (added) tree_.tags.emplace_back(tag);
        return it->second;
    }

    uint32_t add(const NodeData& n, std::string_view anchor) {
        auto index = static_cast<uint32_t>(tree_.nodes.size());
        tree_.nodes.push_back(n);
        // A later anchor of the same name replaces the earlier one, from here on.
        if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), index);
        return index;
    }

    // Into the open collection, or as the document's root.
    void place(uint32_t index) {
        // Only a node arriving outside every collection becomes the root.
        if (open_.empty()) {
            tree_.root = index;
        } else {
            pending_.push_back(index);
        }
    }

    Result<void> open(Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag, const yaml_mark_t& start) {
        // open_.size() counts enclosing collections; with max_depth 256, a collection opening
        // inside 256 open ones is refused.
        if (open_.size() >= max_depth_) return fail("recursion limit exceeded" + at(mark_of(start)));
        NodeData n;
        n.kind = kind;
        n.tag = tag_index(chars(tag));
        n.mark = mark_of(start);
        uint32_t index = add(n, chars(anchor));
        // The new collection is placed among its parent's pending children before its own frame is
        // pushed, so it does not count among its own children.
        place(index);
        open_.push_back(Frame{index, pending_.size()});
        return {};
    }

    // The children gathered since the collection opened become one block of its own.
    void close() {
        Frame frame = open_.back();
        open_.pop_back();
        NodeData& n = tree_.nodes[frame.node];
        // Inner collections close first, so their child blocks come before their parents' blocks
        // in children.
        n.first = static_cast<uint32_t>(tree_.children.size());
        size_t gathered = pending_.size() - frame.pending_base;
        // Keys and values are gathered alternately: three entries gather 6 indices and give count
        // 3.
        n.count = static_cast<uint32_t>(n.kind == Kind::mapping ? gathered / 2 : gathered);
        tree_.children.insert(tree_.children.end(), pending_.begin() + static_cast<std::ptrdiff_t>(frame.pending_base),
                              pending_.end());
        // Dropping the copied indices leaves pending_ holding just the enclosing collection's
        // earlier children.
        pending_.resize(frame.pending_base);
    }

    size_t max_depth_;
    Tree tree_;
    std::vector<Frame> open_;
    std::vector<uint32_t> pending_;
    std::unordered_map<std::string, uint32_t> anchors_;
    std::unordered_map<std::string, uint32_t> tag_ids_;
    size_t documents_ = 0;
};

struct Parser {
    yaml_parser_t handle;
    // The member initializer runs yaml_parser_initialize during construction; ready records
    // whether it succeeded, so the destructor deletes only an initialized parser.
    bool ready = yaml_parser_initialize(&handle) != 0;
    Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() {
        if (ready) yaml_parser_delete(&handle);
    }
};

struct Event {
    yaml_event_t handle{};
    // Set only after yaml_parser_parse succeeds, so an event the parser never filled is not
    // deleted.
    bool filled = false;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (filled) yaml_event_delete(&handle);
    }
};

}  // namespace

Result<Document> parse(std::string_view text, ParseOptions options) {
    // The limit is checked before libyaml sees the text.
    if (text.size() > kMaxTextBytes) return fail(fmt::format("the document is larger than {} bytes", kMaxTextBytes));
    Parser parser;
    if (!parser.ready) return fail("out of memory while parsing");
    yaml_parser_set_input_string(&parser.handle, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    Builder builder(options.max_depth);
    for (;;) {
        // Declared inside the loop so each event is freed at the end of its iteration.
        Event event;
        if (!yaml_parser_parse(&parser.handle, &event.handle)) return fail(parser_error(parser.handle, text));
        event.filled = true;
        // The stream end event is handed to the builder too (it ignores it) before the loop stops.
        if (auto taken = builder.take(event.handle); !taken) return fail(taken.error());
        if (event.handle.type == YAML_STREAM_END_EVENT) break;
    }
    // The tree is moved out of the builder into a shared const Tree, which every copy of the
    // Document shares.
    return Document(std::make_shared<const Tree>(builder.finish()));
}

}  // namespace baydock::common::yaml
