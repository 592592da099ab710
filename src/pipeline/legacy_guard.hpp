// Refuses releases that still reference the retired media image: such a release must
// never become installation media.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/progress.hpp"
#include "common/result.hpp"

namespace baydock::pipeline {

// A PCRE2 expression in UTF mode with Unicode properties (`\s` is Unicode white space),
// case-sensitive, unanchored, and with `$` only at the very end of the text (no
// multi-line mode, no "before a final line break"). It is compiled on first use, once
// even when several threads get there together, and is then shared read-only: matching
// from any number of threads at once needs no lock of the caller's.
class SharedRegex {
public:
    explicit constexpr SharedRegex(std::string_view pattern) : pattern_(pattern) {}
    SharedRegex(const SharedRegex&) = delete;
    SharedRegex& operator=(const SharedRegex&) = delete;

    std::string_view pattern() const { return pattern_; }

    // Whether the expression matches anywhere in `utf8`, which must be valid UTF-8.
    // The error is the engine's text (a compile failure, or a matching limit reached).
    [[nodiscard]] Result<bool> is_match(std::string_view utf8) const;

private:
    struct Compiled;
    const Compiled& compiled() const;

    std::string_view pattern_;
    mutable std::once_flag once_;
    // Written once under once_; never freed, the process keeps it to the end.
    mutable const Compiled* compiled_ = nullptr;
};

// The retired image's name followed by a tag, a digest, white space, a quote or the end
// of the text. A longer name that merely starts with it ("orvane/ov-media-x") does not
// match. The only global state of the pipeline.
extern const SharedRegex kLegacyMediaImageRe;

// Scans docker-compose.yml, then image-digests.tsv, of the staging folder (a missing
// file is skipped; a file that cannot be read as UTF-8 text ends the check with that
// failure's text and nothing is removed). When the legacy name is found the whole
// staging folder is removed (links inside are removed, never followed) and the archive
// with it, and the result is "Legacy image orvane/ov-media detected. Download aborted.".
// Emits "checking_legacy" first, with `total` in both byte fields.
[[nodiscard]] Result<void> check_legacy_images(const std::filesystem::path& staging_dir,
                                               const std::filesystem::path& archive_path, uint64_t total,
                                               const common::ProgressSink& sink);

}  // namespace baydock::pipeline
