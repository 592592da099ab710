// Reading docker-compose.yml over our YAML tree, and filtering a staging folder's image list.
#include "bundle/compose_profiles.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "bundle/bundle_file.hpp"
#include "bundle/layout.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/yaml.hpp"
#include "images/image_ref.hpp"

namespace baydock::bundle {
namespace {

namespace yaml = common::yaml;

// Prefixes every error from parse_compose_file, whether the text is not UTF-8, is not YAML, or
// does not fit the compose structure.
constexpr std::string_view kParseFailure = "Failed to parse docker-compose.yml: ";

// A bound on merge-key expansion: anchors let a small file merge the same maps into each
// other exponentially often, and no real compose file comes near this.
constexpr size_t kMergeBudget = 10000;
// A bound on every entry and list item read: aliases let a small file name one long list
// or map from many places, each of which is read (and copied into the record) again. A
// file without aliases reaches it only with a million services, which no release has.
constexpr size_t kReadBudget = 1'000'000;

std::string position(const yaml::Mark& mark) {
    if (mark.line == 0) return {};
    return fmt::format(" at line {} column {}", mark.line, mark.column);
}

// Null is tested before the kind, so a null node is reported as "null" whatever its kind.
std::string describe(const yaml::Node& node) {
    if (node.is_null()) return "null";
    switch (node.kind()) {
        case yaml::Kind::scalar: return "string " + common::debug_quoted(node.text());
        case yaml::Kind::sequence: return "sequence";
        case yaml::Kind::mapping: return "map";
    }
    return "nothing";
}

// An empty path stands for the document itself, and the message is then left unprefixed.
std::string located(std::string_view path, std::string message, const yaml::Mark& mark) {
    std::string out = path.empty() ? std::move(message) : fmt::format("{}: {}", path, message);
    return out + position(mark);
}

std::string invalid_type(std::string_view path, const yaml::Node& node, std::string_view expected) {
    return located(path, fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark());
}

bool is_merge_key(const yaml::Node& key) {
    // A quoted "<<" is an ordinary key; only the plain or explicitly tagged one merges.
    return key.is_scalar() && key.text() == "<<" &&
           ((key.is_plain() && key.tag().empty()) || key.tag() == "tag:yaml.org,2002:merge");
}

// One effective key of a mapping with its value, after repeated keys and merges are resolved.
struct Entry {
    std::string key;
    yaml::Node value;
};

// Turns one mapping into its effective entries, merge keys applied the way docker
// compose's YAML reader applies them: explicit keys win over merged ones, and among the
// maps of a merge list the earlier wins. A repeated explicit key replaces the earlier
// one unless it is one of `fields`, the record fields whose repetition is an error.
class MappingReader {
public:
    // open_ holds the maps currently being read, so a map merged into itself, directly or through
    // other maps, is caught. It is popped afterwards, which means the same map merged in two
    // sibling places is not an error.
    [[nodiscard]] Result<std::vector<Entry>> entries(const yaml::Node& map, std::string_view path,
                                                     std::span<const std::string_view> fields,
                                                     bool keys_are_names) {
        for (const auto& open : open_) {
            if (open == map) return fail(located(path, "recursive merge key", map.mark()));
        }
        open_.push_back(map);
        auto result = read(map, path, fields, keys_are_names);
        open_.pop_back();
        return result;
    }

    // Counts one more entry or list item read; an error once the document reads too far.
    [[nodiscard]] Result<void> count_read(std::string_view path, const yaml::Node& node) {
        // reads_ lives in the reader, and one reader serves a whole document, so the budget covers
        // every map and list read from it.
        if (++reads_ > kReadBudget)
            return fail(located(path,
                                fmt::format("more than {} map entries and list items to read (an alias's are read "
                                            "again wherever it is used)",
                                            kReadBudget),
                                node.mark()));
        return {};
    }

private:
    // Works in two passes: explicit keys first, then merged maps in order, so an explicit key wins
    // and an earlier merged map beats a later one. For example, {<<: [{a: 1}, {a: 2, b: 3}], a: 0}
    // yields a: 0, then b: 3.
    Result<std::vector<Entry>> read(const yaml::Node& map, std::string_view path,
                                    std::span<const std::string_view> fields, bool keys_are_names) {
        std::vector<Entry> out;
        std::unordered_map<std::string, size_t> index;
        // Merge sources are kept in order of appearance and applied only after every explicit key
        // is known.
        std::vector<yaml::Node> merged;
        for (size_t i = 0; i < map.size(); ++i) {
            const yaml::Node key = map.key(i);
            const yaml::Node value = map.value(i);
            if (auto counted = count_read(path, key); !counted) return fail(counted.error());
            if (is_merge_key(key)) {
                if (value.is_mapping()) {
                    merged.push_back(value);
                } else if (value.is_sequence() && all_maps(value)) {
                    for (size_t k = 0; k < value.size(); ++k) merged.push_back(value.item(k));
                } else {
                    return fail(located(path, "map merge requires map or sequence of maps as the value",
                                        value.mark()));
                }
                continue;
            }
            // Only the services map treats a key that is not text as an error; elsewhere such a
            // key is skipped.
            if (!key.is_text()) {
                if (keys_are_names) return fail(invalid_type(path, key, "a service name"));
                continue;  // such a key can never be a field we read
            }
            std::string name(key.text());
            // A repeated key that is not a record field keeps its first position in the output but
            // takes the later value.
            if (auto found = index.find(name); found != index.end()) {
                if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
                    return fail(located(path, fmt::format("duplicate field `{}`", name), key.mark()));
                }
                out[found->second].value = value;
                continue;
            }
            index.emplace(name, out.size());
            out.push_back(Entry{std::move(name), value});
        }
        for (const auto& source : merged) {
            // merges_ counts every merged map, nested ones included, across the whole reader.
            if (++merges_ > kMergeBudget) return fail(located(path, "merge keys expand too far", source.mark()));
            // Goes back through entries, so the cycle check applies, and the inherited entries
            // arrive with their own merges already resolved.
            auto inherited = entries(source, path, fields, keys_are_names);
            if (!inherited) return inherited;
            for (auto& entry : *inherited) {
                // A key already present, explicit or from an earlier merged map, is not
                // overridden.
                if (index.contains(entry.key)) continue;
                index.emplace(entry.key, out.size());
                out.push_back(std::move(entry));
            }
        }
        return out;
    }

    static bool all_maps(const yaml::Node& sequence) {
        for (size_t k = 0; k < sequence.size(); ++k)
            if (!sequence.item(k).is_mapping()) return false;
        return true;
    }

    std::vector<yaml::Node> open_;
    size_t merges_ = 0;
    size_t reads_ = 0;
};

// The fields whose repetition is an error, at the top of the file and within a service; any other
// repeated key replaces the earlier one.
constexpr std::array<std::string_view, 1> kFileFields{"services"};
constexpr std::array<std::string_view, 2> kServiceFields{"image", "profiles"};

// A null service yields a service with neither image nor profiles. Keys other than image and
// profiles are ignored, and a null image or profiles leaves that field unset.
Result<ComposeService> read_service(MappingReader& reader, const yaml::Node& node, const std::string& path) {
    ComposeService service;
    if (node.is_null()) return service;
    if (!node.is_mapping()) return fail(invalid_type(path, node, "struct ComposeService"));
    auto entries = reader.entries(node, path, kServiceFields, false);
    if (!entries) return fail(entries.error());
    for (const auto& [key, value] : *entries) {
        if (key == "image") {
            if (value.is_null()) continue;
            if (!value.is_scalar()) return fail(invalid_type(path + ".image", value, "a string"));
            service.image = std::string(value.text());
        } else if (key == "profiles") {
            if (value.is_null()) continue;
            if (!value.is_sequence()) return fail(invalid_type(path + ".profiles", value, "a sequence"));
            std::vector<std::string> profiles;
            for (size_t i = 0; i < value.size(); ++i) {
                const yaml::Node item = value.item(i);
                // Each profile item counts against the read budget, since an alias can repeat a
                // long list under many services.
                if (auto counted = reader.count_read(path + ".profiles", item); !counted) return fail(counted.error());
                if (!item.is_text()) {
                    return fail(invalid_type(fmt::format("{}.profiles[{}]", path, i), item, "a string"));
                }
                profiles.emplace_back(item.text());
            }
            service.profiles = std::move(profiles);
        }
    }
    return service;
}

// A missing or null document is reported as a missing services field. The services map is read
// with service names as keys and no field list, so a repeated service name replaces the earlier
// one.
Result<ComposeFile> read_compose_document(const std::optional<yaml::Node>& document) {
    if (!document || document->is_null()) return fail("missing field `services`");
    if (!document->is_mapping()) return fail(invalid_type("", *document, "struct ComposeFile"));
    MappingReader reader;
    auto top = reader.entries(*document, "", kFileFields, false);
    if (!top) return fail(top.error());
    auto services = std::find_if(top->begin(), top->end(), [](const Entry& e) { return e.key == "services"; });
    // The position is the document's, since there is no services node to point at.
    if (services == top->end()) return fail("missing field `services`" + position(document->mark()));

    ComposeFile file;
    const yaml::Node& map = services->value;
    // A null services value means no services, not an error.
    if (map.is_null()) return file;
    if (!map.is_mapping()) return fail(invalid_type("services", map, "a map"));
    auto entries = reader.entries(map, "services", {}, true);
    if (!entries) return fail(entries.error());
    for (const auto& [name, value] : *entries) {
        auto service = read_service(reader, value, "services." + name);
        if (!service) return fail(service.error());
        file.services.insert_or_assign(name, std::move(*service));
    }
    return file;
}

// Profile names are trimmed, blank ones dropped, and the set sorts and deduplicates them; for
// example [" dev", "dev", ""] gives ["dev"].
std::vector<std::string> profiles_of(const ComposeFile& file) {
    std::set<std::string> names;
    for (const auto& [_, service] : file.services) {
        if (!service.profiles) continue;
        for (const auto& entry : *service.profiles) {
            auto name = common::trim(entry);
            if (!name.empty()) names.emplace(name);
        }
    }
    return {names.begin(), names.end()};
}

// Reads the digest list through a small buffer, keeping each line (as read, without its
// terminator) for which `keep` says yes. The whole list is read before anything is
// written, so a read failure leaves the file as it was.
template <class Keep>
Result<std::vector<std::string>> read_kept_lines(const std::filesystem::path& path, Keep keep) {
    // Opening through open_bundle_file applies the bundle's size bound and link rules to the
    // digest list too.
    auto file = open_bundle_file(path.parent_path(), path.filename().native());
    if (!file) return fail(file.error());
    std::vector<std::string> kept;
    std::string line;
    auto finish_line = [&]() -> Result<void> {
        // Only one carriage return directly before a newline is removed, so both "\n" and "\r\n"
        // end a line.
        if (line.ends_with('\r')) line.pop_back();
        if (!common::is_valid_utf8(line)) return fail(std::string(common::kNotUtf8Text));
        if (keep(line)) kept.push_back(std::move(line));
        line.clear();
        return {};
    };
    std::array<char, 8192> buffer;
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        std::string_view chunk(buffer.data(), *n);
        for (;;) {
            auto newline = chunk.find('\n');
            // A line split across two chunks accumulates in `line` until its newline arrives in a
            // later chunk.
            if (newline == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            line.append(chunk.substr(0, newline));
            if (auto done = finish_line(); !done) return fail(done.error());
            chunk.remove_prefix(newline + 1);
        }
    }
    // After a final newline, `line` is empty, so no empty extra line is passed to `keep`.
    if (!line.empty()) {
        // A last line without a terminator keeps a lone carriage return: only "\r\n" ends a line.
        if (!common::is_valid_utf8(line)) return fail(std::string(common::kNotUtf8Text));
        if (keep(line)) kept.push_back(std::move(line));
    }
    return kept;
}

}  // namespace

// The checks run in a fixed order: UTF-8 first, then YAML syntax, then the compose structure.
Result<ComposeFile> parse_compose_file(std::string_view text) {
    if (!common::is_valid_utf8(text)) return fail(fmt::format("{}{}", kParseFailure, common::kNotUtf8Text));
    auto document = yaml::parse(text);
    if (!document) return fail(fmt::format("{}{}", kParseFailure, document.error()));
    auto file = read_compose_document(document->root());
    if (!file) return fail(fmt::format("{}{}", kParseFailure, file.error()));
    return file;
}

Result<std::vector<std::string>> list_compose_profiles(std::string_view text) {
    auto file = parse_compose_file(text);
    if (!file) return fail(file.error());
    return profiles_of(*file);
}

std::vector<std::string> compose_profiles(const ComposeFile& file) { return profiles_of(file); }

// `position` moves past every entry consumed, including the blank and "base" ones it skips, so
// repeated calls walk the list once; the returned view points into `names`.
std::optional<std::string_view> next_requested_profile(std::span<const std::string> names, size_t& position) {
    while (position < names.size()) {
        auto name = common::trim(names[position++]);
        if (!name.empty() && name != "base") return name;
    }
    return std::nullopt;
}

// "all" adds every known profile, and other names are kept even when no service uses them. For
// example, requested ["web", " all ", "base"] with known ["db", "web"] gives ["db", "web"].
std::vector<std::string> select_profiles(std::span<const std::string> requested,
                                         std::span<const std::string> known) {
    std::set<std::string> selected;
    size_t position = 0;
    while (auto name = next_requested_profile(requested, position)) {
        if (*name == "all") {
            selected.insert(known.begin(), known.end());
        } else {
            selected.emplace(*name);
        }
    }
    return {selected.begin(), selected.end()};
}

// "all" needs a known list whose every name is selected, which includes an empty known list.
// Without a known list, the result is "none" for an empty selection, or else the names joined by
// commas.
std::string profiles_spec_text(std::span<const std::string> selected,
                               std::optional<std::span<const std::string>> known) {
    if (known && std::all_of(known->begin(), known->end(), [&](const std::string& name) {
            return std::find(selected.begin(), selected.end(), name) != selected.end();
        })) {
        return "all";
    }
    if (selected.empty()) return "none";
    std::string out;
    for (const auto& name : selected) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

std::string repository_short_name(std::string_view reference) {
    // Tag and digest go by the reference rules rather than at the first ":": that one may
    // be a registry's port, and every image of such a registry would then share one key
    // ("registry"), so no service behind it could be filtered out.
    const std::string repository = images::ref_without_tag(reference);
    // Keeps at most the last two "/"-separated segments of the repository: "a/b/c" gives "b/c",
    // while "b/c" and "c" stay as they are.
    std::string_view path = repository;
    auto last = path.rfind('/');
    if (last == std::string_view::npos) return repository;
    auto before = path.substr(0, last).rfind('/');
    return std::string(before == std::string_view::npos ? path : path.substr(before + 1));
}

Result<ProfileSelection> apply_profile_selection(const std::filesystem::path& staging_dir,
                                                 std::span<const std::string> requested) {
    // Without a compose file, no profile is known, so "all" adds nothing and the spec is never
    // "all"; the digest list is left untouched.
    if (!common::exists_following_links(staging_dir / layout::kComposeFile)) {
        ProfileSelection selection{.profiles = select_profiles(requested, {})};
        selection.spec = profiles_spec_text(selection.profiles, std::nullopt);
        if (auto w = common::write_file(staging_dir / layout::kProfilesFile, selection.spec); !w)
            return fail(w.error());
        return selection;
    }
    // Reading through read_bundle_text applies the size bound and the UTF-8 check before parsing.
    auto text = read_bundle_text(staging_dir, layout::kComposeFile);
    if (!text) return fail(text.error());
    auto compose = parse_compose_file(*text);
    if (!compose) return fail(compose.error());
    return apply_profile_selection(staging_dir, requested, std::move(*compose));
}

Result<ProfileSelection> apply_profile_selection(const std::filesystem::path& staging_dir,
                                                 std::span<const std::string> requested, ComposeFile compose) {
    const auto digests_path = staging_dir / layout::kImageDigestsFile;
    const auto known = profiles_of(compose);
    ProfileSelection selection{.profiles = select_profiles(requested, known)};
    selection.spec = profiles_spec_text(selection.profiles, known);
    // The profiles file is written before the digest list is read, so a later failure leaves it
    // already rewritten.
    if (auto w = common::write_file(staging_dir / layout::kProfilesFile, selection.spec); !w) return fail(w.error());

    std::set<std::string> compose_images;
    std::set<std::string> kept_images;
    const std::set<std::string> selected(selection.profiles.begin(), selection.profiles.end());
    // A service without profiles is always kept. When several services share a short name, the
    // image stays if any one of them is kept.
    for (const auto& [_, service] : compose.services) {
        if (!service.image) continue;
        auto short_name = repository_short_name(*service.image);
        compose_images.insert(short_name);
        // The service's own entries are compared as written, untrimmed.
        bool kept = !service.profiles || std::any_of(service.profiles->begin(), service.profiles->end(),
                                                     [&](const std::string& p) { return selected.contains(p); });
        if (kept) kept_images.insert(std::move(short_name));
    }
    selection.compose = std::move(compose);

    // With no digest list, there is nothing to filter.
    if (!common::exists_following_links(digests_path)) return selection;
    auto lines = read_kept_lines(digests_path, [&](std::string_view line) {
        auto trimmed = common::trim(line);
        if (trimmed.empty()) return false;
        // The reference is the text before the first tab. A line naming an image that no service
        // uses is kept, and a blank line is dropped.
        auto short_name = repository_short_name(trimmed.substr(0, trimmed.find('\t')));
        return !compose_images.contains(short_name) || kept_images.contains(short_name);
    });
    if (!lines) return fail(lines.error());

    // Each kept line is rewritten with "\n", so the list ends with a newline and its line ends
    // become "\n" whatever they were before.
    std::string out;
    for (const auto& line : *lines) {
        out += line;
        out += '\n';
    }
    if (auto w = common::write_file(digests_path, out); !w) return fail(w.error());
    return selection;
}

}  // namespace baydock::bundle
