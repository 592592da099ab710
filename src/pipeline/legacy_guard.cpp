// The legacy image guard and the one compiled expression it matches with.
#include "pipeline/legacy_guard.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "bundle/bundle_file.hpp"
#include "bundle/layout.hpp"
#include "common/fs.hpp"

namespace baydock::pipeline {

namespace {

std::string pcre2_error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

struct SharedRegex::Compiled {
    pcre2_code* code = nullptr;
    std::string error;  // why it did not compile, when code is null
};

const SharedRegex::Compiled& SharedRegex::compiled() const {
    // call_once orders the write of compiled_ before every caller's read of it.
    std::call_once(once_, [this] {
        auto* result = new Compiled;
        int code = 0;
        PCRE2_SIZE offset = 0;
        result->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
        if (!result->code) {
            result->error = fmt::format("The pattern `{}` does not compile at offset {}: {}", pattern_, offset,
                                        pcre2_error_text(code));
        }
        compiled_ = result;
    });
    return *compiled_;
}

Result<bool> SharedRegex::is_match(std::string_view utf8) const {
    const Compiled& re = compiled();
    if (!re.code) return fail(re.error);
    // Match data is per call: the compiled code is read-only and shared, the rest is ours.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(re.code, nullptr), &pcre2_match_data_free);
    if (!data) return fail("Out of memory for a regular expression match");
    int rc = pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0, data.get(),
                         nullptr);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return fail(fmt::format("Matching `{}` failed: {}", pattern_, pcre2_error_text(rc)));
}

// PCRE2 (10.42) also counts U+180E as `\s` in UCP mode: it was white space before
// Unicode 6.3. The look-ahead keeps `\s` to exactly the White_Space property.
constinit const SharedRegex kLegacyMediaImageRe{R"(orvane/ov-media(?:(?!\x{180E})[:@\s"']|$))"};

Result<void> check_legacy_images(const std::filesystem::path& staging_dir, const std::filesystem::path& archive_path,
                                 uint64_t total, const common::ProgressSink& sink) {
    common::emit_progress(sink,
                          common::stage_event("checking_legacy", "Checking for legacy image patterns...", 100.0, total));

    bool found = false;
    for (std::string_view name : {bundle::layout::kComposeFile, bundle::layout::kImageDigestsFile}) {
        std::filesystem::path file = staging_dir / name;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;  // not there: nothing to judge
        // A name that exists but leads out of the folder is a failure, not a pass: what
        // it points to is not this release's.
        auto text = bundle::read_bundle_text(staging_dir, name);
        if (!text) return fail(text.error());
        auto matched = kLegacyMediaImageRe.is_match(*text);
        if (!matched) return fail(matched.error());
        if (*matched) {
            found = true;
            break;
        }
    }
    if (!found) return {};

    // The staging folder is the pipeline's own work folder; a failure to clear it does
    // not change the verdict.
    (void)common::remove_tree(staging_dir);
    (void)common::remove_file(archive_path);
    return fail("Legacy image orvane/ov-media detected. Download aborted.");
}

}  // namespace baydock::pipeline
