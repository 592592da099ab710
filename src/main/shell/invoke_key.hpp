// The run's invoke key: the token every call from the page must carry. It is made once
// per run and lives only in the program and in the bridge script injected into the page,
// so a script that reaches the message handler some other way cannot call commands.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::shell {

// 128 bits from getrandom, as 32 lower-case hex digits. Fails only when the kernel's
// random source does.
[[nodiscard]] Result<std::string> make_invoke_key();

// Compares in time independent of where the texts first differ.
bool invoke_key_matches(std::string_view expected, std::string_view given);

}  // namespace baydock::shell
