// The updater's manifest and the semantic versions it compares. The whole input is read
// as a manifest; cut at NUL bytes, its first three pieces are read as versions.
//
// A manifest that is read holds what nlohmann's reader finds in the same text (fields by
// name, or by position in an array as the record reader allows), and its version is a
// semantic version; a refusal says the manifest is not valid. A version is read exactly
// when semver.org's own expression matches it (numbers beyond 64 bits aside), and it
// reads back as its text. The ordering is a total order that ignores build metadata.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "main/shell/semver.hpp"
#include "main/shell/updater.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

// semver.org's suggested expression, anchored at the very end.
constexpr std::string_view kSemverPattern =
    R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
    R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
    R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?\z)";

struct Pattern {
    pcre2_code* code = nullptr;
    Pattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSemverPattern.data()), kSemverPattern.size(), 0, &error,
                             &offset, nullptr);
        if (!code) fuzz::finding("the semver expression does not compile");
    }
    ~Pattern() { pcre2_code_free(code); }
    bool matches(std::string_view text) const {
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
        pcre2_match_data_free(match);
        return rc > 0;
    }
};

const Pattern semver_pattern;

// The three numbers fit in 64 bits (the reader's limit; semver.org sets none).
bool numbers_fit(std::string_view text) {
    size_t end = text.find_first_of("-+");
    std::string_view core = text.substr(0, end);
    for (size_t start = 0; start <= core.size();) {
        size_t dot = core.find('.', start);
        std::string_view number = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (number.size() > 20 || (number.size() == 20 && number > "18446744073709551615")) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

std::strong_ordering reversed(std::strong_ordering o) {
    return o == std::strong_ordering::less ? std::strong_ordering::greater
           : o == std::strong_ordering::greater ? std::strong_ordering::less
                                                : o;
}

void check_versions(const std::vector<std::string_view>& texts) {
    std::vector<shell::Semver> read;
    for (auto text : texts) {
        auto v = shell::parse_semver(text);
        const bool expected = semver_pattern.matches(text) && numbers_fit(text);
        expect(v.has_value() == expected, "{:?} {} but semver.org's expression {}", text, v ? "was read" : "was refused",
               expected ? "matches it" : "does not");
        if (!v) {
            expect(v.error() == fmt::format("`{}` is not a semantic version (MAJOR.MINOR.PATCH)", text),
                   "the refusal of {:?} reads {:?}", text, v.error());
            continue;
        }
        expect(v->text() == text, "{:?} reads back as {:?}", text, v->text());
        read.push_back(std::move(*v));
    }
    for (const auto& a : read) {
        expect(shell::compare(a, a) == std::strong_ordering::equal, "{} is not equal to itself", a.text());
        for (const auto& b : read) {
            auto ab = shell::compare(a, b);
            expect(ab == reversed(shell::compare(b, a)), "{} and {} compare differently each way", a.text(), b.text());
            bool same = a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.prerelease == b.prerelease;
            expect((ab == std::strong_ordering::equal) == same, "{} and {} are equal only in part", a.text(), b.text());
            for (const auto& c : read)
                if (ab <= 0 && shell::compare(b, c) <= 0)
                    expect(shell::compare(a, c) <= 0, "{} <= {} <= {} but not {} <= {}", a.text(), b.text(), c.text(),
                           a.text(), c.text());
        }
    }
}

// A record's field by name in an object or by position in an array, as the record
// reader takes it.
const nlohmann::json* field(const nlohmann::json& record, std::string_view name, size_t position) {
    if (record.is_object()) {
        auto it = record.find(std::string(name));
        return it == record.end() ? nullptr : &*it;
    }
    if (record.is_array() && position < record.size()) return &record[position];
    return nullptr;
}

void expect_text(const nlohmann::json* value, const std::string& ours, std::string_view what) {
    if (value && value->is_string())
        expect(value->get<std::string>() == ours, "the manifest's {} is {:?}, nlohmann reads {:?}", what, ours,
               value->get<std::string>());
    else
        expect(ours.empty(), "the manifest's {} is {:?} where nlohmann finds no text", what, ours);
}

void check_manifest(std::string_view text) {
    auto manifest = shell::parse_update_manifest(text);
    if (!manifest) {
        expect(manifest.error().starts_with("the update manifest is not valid"), "a refusal that reads {:?}",
               manifest.error());
        return;
    }
    auto theirs = nlohmann::json::parse(text, nullptr, false);
    expect(!theirs.is_discarded(), "read a manifest that nlohmann refuses");
    expect(theirs.is_object() || theirs.is_array(), "read a manifest that is no record");
    expect(shell::parse_semver(manifest->version).has_value(), "the manifest's version {:?} is not semver",
           manifest->version);
    const nlohmann::json* version = field(theirs, "version", 0);
    expect(version && version->is_string() && version->get<std::string>() == manifest->version,
           "the manifest's version {:?} is not nlohmann's", manifest->version);
    expect_text(field(theirs, "notes", 1), manifest->notes, "notes");
    expect_text(field(theirs, "pub_date", 2), manifest->pub_date, "date");
    const nlohmann::json* platforms = field(theirs, "platforms", 3);
    expect(platforms && platforms->is_object(), "read platforms that nlohmann finds no map");
    expect(platforms->size() == manifest->platforms.size(), "{} platforms where nlohmann finds {}",
           manifest->platforms.size(), platforms->size());
    for (const auto& [name, platform] : manifest->platforms) {
        auto it = platforms->find(name);
        expect(it != platforms->end(), "the platform {:?} is not nlohmann's", name);
        expect_text(field(*it, "url", 0), platform.url, "url");
        expect_text(field(*it, "signature", 1), platform.signature, "signature");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_manifest(input);
    auto pieces = fuzz::split_at_nul(input, 4);
    pieces.resize(3);
    check_versions(pieces);
    return 0;
}
