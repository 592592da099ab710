// Semantic versions, for deciding whether an offered update is newer than this program.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace baydock::shell {

struct Semver {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
    std::string build;                    // after "+"; ignored when comparing

    std::string text() const;
};

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] as semver.org writes it: no leading zeros in
// numbers, no empty identifiers, no leading "v".
[[nodiscard]] Result<Semver> parse_semver(std::string_view text);

// Semver precedence: numbers, then a pre-release sorts before the release, identifiers
// compared numerically when both are numbers, else as ASCII; build metadata ignored.
std::strong_ordering compare(const Semver& a, const Semver& b);

}  // namespace baydock::shell
