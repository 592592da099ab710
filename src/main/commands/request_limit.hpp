// The largest request the page may send. Every argument record is a few paths and names;
// a request far beyond that is refused before it is parsed, so a runaway page cannot make
// the program hold gigabytes of text or build a tree for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace baydock::commands {

inline constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;

// The refusal for a request of `size` bytes, or nothing when it is within the limit.
std::optional<std::string> request_size_error(std::size_t size);

}  // namespace baydock::commands
