// The one error convention of the project: a value, or a finished sentence for people.
//
// The pipeline's public entry points give an Outcome instead: the same sentence with the
// kind of failure beside it, so a front end can decide what a failure means (the CLI's
// exit code) without reading the text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace baydock {

template <class T>
using Result = std::expected<T, std::string>;

// `return fail("...")` reads better than spelling out std::unexpected at every site.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// Whose the failure is: the machine's (docker or an ISO tool missing), the operator's
// input (an inventory that cannot be used), or the build's own (anything else).
enum class FailureKind { environment, bad_input, build };

struct Failure {
    FailureKind kind = FailureKind::build;
    std::string text;

    bool operator==(const Failure&) const = default;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(FailureKind kind, std::string message) {
    return std::unexpected<Failure>(Failure{kind, std::move(message)});
}

// An Outcome's value, or its text alone, for callers that answer with texts.
template <class T>
Result<T> text_result(Outcome<T> outcome) {
    if (!outcome) return fail(std::move(outcome.error().text));
    return std::move(*outcome);
}

inline Result<void> text_result(Outcome<void> outcome) {
    if (!outcome) return fail(std::move(outcome.error().text));
    return {};
}

}  // namespace baydock
