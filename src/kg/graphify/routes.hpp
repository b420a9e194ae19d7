#pragma once
// The Graphify routes of the control plane.
#include <string>
#include <string_view>

#include "control/api/adapter.hpp"

namespace rez::graphify::routes {

void router(api::Routes& routes);

// A work's failure text as the answer: 404 when it holds "no such" or
// "No such file", else 400.
api::Failure error_from_text(std::string text);

// Passes only for the person in the window (the verified credential and
// the client "ui"); else 403 "<what> runs only when a person presses it ...".
Result<void, api::Failure> require_human_seat(const api::Context& cx, std::string_view what);

}  // namespace rez::graphify::routes
