// Compose profile listing and selection over a real staging folder. The input is
// docker-compose.yml, then (after a NUL) image-digests.tsv, then (after another NUL) the
// requested profile names, one a line; without them the list below and "all".
//
// What a selection writes must follow from what it read: bundle-profiles holds the spec
// of the selection, and the rewritten digest list keeps a subset of the lines in order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/compose_profiles.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

const fuzz::ScratchDir scratch("fuzz-compose");

constexpr std::string_view kDefaultDigests =
    "registry.example:5000/team/app:1.0\tsha256:0a1b\nteam/worker:2\nmirror/team/cache:3 \t @sha256:ff\n"
    "# comment\n\r\nlibrary/redis\n";

// The lines as the digest list is read: only "\r\n" and "\n" end a line, so a last line
// without a terminator keeps a "\r". The rewritten list ends its lines with "\n" alone.
std::vector<std::string> lines_of(std::string_view text, bool crlf = true) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        if (crlf && end < text.size() && line.ends_with('\r')) line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void check_sorted_names(const std::vector<std::string>& names, std::string_view what) {
    expect(std::is_sorted(names.begin(), names.end()) &&
               std::adjacent_find(names.begin(), names.end()) == names.end(),
           "{} are not distinct and in byte order", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size), 3);
    const std::string_view compose = pieces[0];
    const std::string_view digests = size && pieces[1].empty() && pieces[2].empty() ? kDefaultDigests : pieces[1];
    std::vector<std::string> requested = {"all", "storage"};
    if (!pieces[2].empty()) requested = lines_of(pieces[2]);

    auto known = bundle::list_compose_profiles(compose);
    if (known) {
        check_sorted_names(*known, "known profiles");
        for (const auto& name : *known)
            expect(!name.empty() && common::trim(name) == name, "the profile name {:?} is not trimmed", name);
    } else {
        expect(known.error().starts_with("Failed to parse docker-compose.yml: "), "the refusal {:?}", known.error());
    }

    const auto staging = scratch.fresh("staging");
    fuzz::write_bytes(staging / "docker-compose.yml", compose);
    fuzz::write_bytes(staging / "image-digests.tsv", digests);
    auto selection = bundle::apply_profile_selection(staging, requested);

    if (!known) {
        expect(!selection, "a selection from a compose file that does not parse");
        if (!common::is_valid_utf8(compose)) {
            expect(selection.error() == "stream did not contain valid UTF-8", "the refusal {:?}", selection.error());
            return 0;
        }
        expect(selection.error() == known.error(), "two refusals of one compose file: {:?} and {:?}",
               selection.error(), known.error());
        return 0;
    }
    if (!selection) {
        // Only the digest list can fail now, and only for not being text.
        expect(selection.error() == "stream did not contain valid UTF-8", "the refusal {:?}", selection.error());
        expect(!common::is_valid_utf8(digests), "a UTF-8 digest list refused");
        return 0;
    }
    check_sorted_names(selection->profiles, "selected profiles");
    expect(selection->profiles == bundle::select_profiles(requested, *known), "the selection is not select_profiles'");
    const std::string spec = fuzz::read_bytes(staging / "bundle-profiles");
    expect(spec == bundle::profiles_spec_text(selection->profiles, *known), "bundle-profiles holds {:?}", spec);
    expect(selection->spec == spec, "the selection's spec {:?} is not what bundle-profiles holds", selection->spec);
    // The compose file handed on is the one that was read.
    const auto parsed = bundle::parse_compose_file(compose);
    expect(parsed && selection->compose == *parsed, "the selection hands on another compose file than the folder holds");

    // The kept lines are lines of the list, in their order, each ended by a line feed.
    const std::string rewritten = fuzz::read_bytes(staging / "image-digests.tsv");
    expect(rewritten.empty() || rewritten.ends_with('\n'), "the rewritten list's last line has no line feed");
    const auto before = lines_of(digests);
    size_t at = 0;
    for (const auto& line : lines_of(rewritten, false)) {
        while (at < before.size() && before[at] != line) ++at;
        expect(at < before.size(), "the rewritten list holds {:?}, which the list did not hold there", line);
        expect(!common::trim(line).empty(), "a blank line was kept");
        ++at;
    }
    return 0;
}
