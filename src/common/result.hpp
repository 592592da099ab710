// The one error convention of the project: a value, or a finished sentence for people.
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

}  // namespace baydock
