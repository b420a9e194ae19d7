#pragma once
// An n8n failure as the control plane answers it: {"error", "code"} with
// the status of its kind, the sentence with known vault values hidden.
#include <cstdint>

#include "automations/n8n/client.hpp"
#include "control/errors/errors.hpp"

namespace rez::n8n {

// Unreachable 503, NotConnected 412, BadStatus 404 kept / 400–499 as 400 /
// else 502, Invalid 400.
std::uint16_t error_status(const N8nError& e);
api::Refusal error_response(const N8nError& e);

}  // namespace rez::n8n
