#pragma once
// The memory engine's command-line program installed for the person: the
// installer at REZ_DODEZIDOV_CLI_URL runs only when its SHA-256 equals the
// pinned REZ_DODEZIDOV_CLI_SHA256, as the person (never through sudo), into
// ~/.local/bin, from a private copy, stdin from /dev/null, in its own
// process group with a time limit and without the service's credentials.
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::dodezidov {

// {path, installed, ran}: ran false when the program was there already.
Result<json::Value> install_cli();

}  // namespace rez::dodezidov
