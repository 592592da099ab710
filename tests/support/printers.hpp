// How GoogleTest shows the records that tests compare, so a failed comparison shows the
// fields instead of their bytes. One definition each, next to nothing else: a test that
// compares one of these includes this header.
#pragma once

#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "images/image_ref.hpp"
#include "images/manifest_image.hpp"
#include "pipeline/build.hpp"

namespace baydock::images {

inline void PrintTo(const ManifestImage& image, std::ostream* os) {
    *os << "{" << image.ref << ", " << image.digest << ", [" << fmt::format("{}", fmt::join(image.repo_digests, ", "))
        << "]}";
}

inline void PrintTo(const DigestEntry& e, std::ostream* os) {
    *os << "{" << e.ref << ", " << e.digest.value_or("<none>") << "}";
}

}  // namespace baydock::images

namespace baydock::pipeline {

inline void PrintTo(const BuildSummary& s, std::ostream* os) {
    *os << fmt::format("{{{}, fallback {}, {}/{}, [{}], {}, \"{}\", [{}]}}", bundle::to_text(s.kind), s.fallback_full,
                       s.images_packed, s.images_total, fmt::join(s.profiles, ", "), bundle::to_text(s.storage),
                       s.message, fmt::join(s.warnings, " | "));
}

}  // namespace baydock::pipeline
