// Reference rules and the digest-list parser; see image_ref.hpp for the contract.
#include "images/image_ref.hpp"

#include "common/text.hpp"

namespace baydock::images {
namespace {

// When there is no "@", find gives npos and substr(0, npos) keeps the whole text.
std::string_view without_digest(std::string_view ref) { return ref.substr(0, ref.find('@')); }

// The part after the last "/", or the whole text.
std::string_view last_segment(std::string_view ref) {
    auto slash = ref.rfind('/');
    return slash == std::string_view::npos ? ref : ref.substr(slash + 1);
}

// Removes the host only when it is followed by "/", so "docker.io/redis" becomes "redis" while
// "docker.io" alone or "docker.iox/redis" stays as it is.
void drop_prefix(std::string_view& text, std::string_view host) {
    if (text.size() > host.size() && text.starts_with(host) && text[host.size()] == '/')
        text.remove_prefix(host.size() + 1);
}

}  // namespace

// For "redis:7\t@sha256:ab\textra" this gives ref "redis:7" and digest "sha256:ab"; a line without
// a tab is all ref.
std::vector<DigestEntry> parse_image_digests(std::string_view text) {
    std::vector<DigestEntry> entries;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a newline takes the rest of the text, which ends the loop.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        line = common::trim(line);
        if (line.empty() || line.starts_with('#')) continue;

        auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            entries.push_back(DigestEntry{std::string(line), std::nullopt});
            continue;
        }
        DigestEntry entry{std::string(common::trim(line.substr(0, tab))), std::nullopt};
        std::string_view field = line.substr(tab + 1);
        field = common::trim(field.substr(0, field.find('\t')));
        while (field.starts_with('@')) field.remove_prefix(1);
        if (!field.empty()) entry.digest = std::string(field);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string ref_without_digest(std::string_view ref) { return std::string(without_digest(ref)); }

std::optional<std::string> ref_digest(std::string_view ref) {
    auto at = ref.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(ref.substr(at + 1));
}

// "localhost:5000/app" gives false, because the port's ":" lies before the last "/".
bool ref_has_tag(std::string_view ref) {
    return last_segment(without_digest(ref)).find(':') != std::string_view::npos;
}

std::string ref_without_tag(std::string_view ref) {
    std::string_view name = without_digest(common::trim(ref));
    std::string_view last = last_segment(name);
    auto colon = last.find(':');
    if (colon == std::string_view::npos) return std::string(name);
    // Cuts at the colon's place in the whole name: for "reg:5000/app:1.2" (16 chars, last segment
    // of 7, colon at 3) it keeps 16 - 7 + 3 = 12 chars, "reg:5000/app".
    return std::string(name.substr(0, name.size() - last.size() + colon));
}

// "docker.io/library/redis@sha256:x" becomes "redis:latest", and "index.docker.io/nginx:1" becomes
// "nginx:1".
std::string normalize_image_ref(std::string_view ref) {
    std::string_view name = without_digest(common::trim(ref));
    drop_prefix(name, DefaultRegistry::kShortName);
    drop_prefix(name, DefaultRegistry::kIndexHost);
    drop_prefix(name, DefaultRegistry::kRegistryHost);
    if (name.starts_with(DefaultRegistry::kOfficialNamespace))
        name.remove_prefix(DefaultRegistry::kOfficialNamespace.size());
    std::string out(name);
    if (!ref_has_tag(out)) out += ":latest";
    return out;
}

}  // namespace baydock::images
