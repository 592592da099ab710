// Parsing and ordering semantic versions.
#include "main/shell/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace baydock::shell {

namespace {

// An empty text is not all digits, so empty identifiers fail every check built on this.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Only ASCII letters, digits and '-' are accepted, and an empty identifier is rejected.
bool identifier_chars(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// "0" is accepted but "01" is not. from_chars fails for values beyond uint64_t, so
// "18446744073709551616" is refused.
bool read_number(std::string_view s, uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept, so callers can catch empty identifiers: "1..2" gives "1", "", "2", and ""
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

std::string Semver::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    // The first pre-release identifier follows "-" and the later ones follow "."; for example
    // {"rc","1"} gives "1.2.3-rc.1".
    for (size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<Semver> parse_semver(std::string_view text) {
    auto bad = [&] { return fail(fmt::format("`{}` is not a semantic version (MAJOR.MINOR.PATCH)", text)); };
    Semver v;
    std::string_view rest = text;
    // The build part is cut off first because it may contain '-': "1.0.0+a-b" must not be read as
    // a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!identifier_chars(id)) return bad();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash starts the pre-release, so in "1.0.0-x-y" the pre-release is the single
    // identifier "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            // Leading zeros are refused only in numeric identifiers, so "01" fails while "0a"
            // passes.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto numbers = split(rest, '.');
    if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
        !read_number(numbers[2], v.patch))
        return bad();
    return v;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
    if (a.prerelease.empty()) return std::strong_ordering::greater;
    if (b.prerelease.empty()) return std::strong_ordering::less;
    for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Because the parser refuses leading zeros, length alone orders numbers of different
            // size: "10" > "9". This holds even for identifiers too large for uint64_t.
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" < "alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace baydock::shell
