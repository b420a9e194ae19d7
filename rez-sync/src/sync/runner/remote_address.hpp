#pragma once
// Whether a git remote address may reach git's command line: no leading
// dash (an option), no control character, no "transport::address" that
// starts a program, no password or token inside the address.
#include <optional>
#include <string_view>

#include "sync/errors/errors.hpp"

namespace rez::sync::runner {

// None when the address may be used; else "the remote cannot be used: <reason>".
std::optional<IntegrateError> check_remote_address(std::string_view address);

}  // namespace rez::sync::runner
