// The digest list (image-digests.tsv) and the reference rules applied to every line and
// every entry of it, with the promises each rule makes about its result.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/compose_profiles.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "images/docker_engine.hpp"
#include "images/image_ref.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

// The result of check_image_reference is discarded, so only a crash or sanitizer report from it
// can count as a finding there.
void check_reference(std::string_view ref) {
    const std::string without_digest = images::ref_without_digest(ref);
    expect(ref.starts_with(without_digest), "ref_without_digest is no prefix of {:?}", ref);
    expect(without_digest.find('@') == std::string::npos, "ref_without_digest of {:?} keeps an @", ref);

    const auto digest = images::ref_digest(ref);
    expect(digest.has_value() == (ref.find('@') != std::string_view::npos), "ref_digest of {:?}", ref);
    // Together with the prefix and no-@ checks above, this pins the split: for "a@b@c" the name
    // must be "a" and the digest "b@c" for "a" + "@" + digest to give back the whole input.
    if (digest) expect(without_digest + "@" + *digest == ref, "digest and name of {:?} do not make it again", ref);

    const std::string without_tag = images::ref_without_tag(ref);
    expect(without_tag.find('@') == std::string::npos, "ref_without_tag of {:?} keeps an @", ref);
    expect(!images::ref_has_tag(without_tag), "ref_without_tag of {:?} still has a tag", ref);

    const std::string normal = images::normalize_image_ref(ref);
    expect(images::ref_has_tag(normal), "the normal form {:?} of {:?} has no tag", normal, ref);
    expect(normal.find('@') == std::string::npos, "the normal form of {:?} keeps a digest", ref);
    const std::string short_name = bundle::repository_short_name(ref);
    expect(std::count(short_name.begin(), short_name.end(), '/') <= 1, "short name {:?} of {:?} has more than two pieces",
           short_name, ref);
    (void)images::check_image_reference(std::string(ref));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto entries = images::parse_image_digests(text);

    // The count is the newlines plus one for an unterminated last line. For example, "a\nb" counts
    // 1+1=2, "a\n" counts 1, and an empty text counts 0. No line can yield two entries.
    const size_t lines =
        text.empty() ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.ends_with('\n') ? 0 : 1);
    expect(entries.size() <= lines, "{} entries from {} lines", entries.size(), lines);
    for (const auto& entry : entries) {
        expect(!entry.ref.empty(), "an entry without a reference");
        expect(common::trim(entry.ref) == entry.ref, "the reference {:?} is not trimmed", entry.ref);
        expect(!entry.ref.starts_with('#'), "the comment {:?} became an entry", entry.ref);
        expect(entry.ref.find_first_of("\n\t") == std::string::npos, "the reference {:?} holds a line feed or TAB",
               entry.ref);
        if (entry.digest) {
            expect(!entry.digest->empty() && !entry.digest->starts_with('@'), "the digest {:?} of {:?}", *entry.digest,
                   entry.ref);
            expect(entry.digest->find_first_of("\n\t") == std::string::npos, "the digest {:?} holds a TAB",
                   *entry.digest);
        }
        check_reference(entry.ref);
    }
    // Each line as a reference of its own, untrimmed, as a compose file may write one.
    for (size_t start = 0; start < text.size();) {
        // When no further newline exists, find returns npos and min clamps it to the end, so a
        // last line without '\n' is still checked. Setting start to end+1 then passes the size and
        // ends the loop. A trailing '\n' adds no empty line, but an empty line between two others
        // is checked as an empty reference.
        size_t end = std::min(text.find('\n', start), text.size());
        check_reference(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
