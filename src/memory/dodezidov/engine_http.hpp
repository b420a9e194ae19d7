#pragma once
// What the engine call and the file transfers share: the one client, the
// rule of where the key may go, and how an answer becomes a reply.
#include <optional>
#include <string>
#include <string_view>

#include "memory/dodezidov/dodezidov.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::dodezidov {

// https, or http to this machine.
bool key_may_go_to(std::string_view base);
// 502 when the key may not go to the base.
std::optional<Reply> key_refusal(std::string_view base);
// 502 "could not reach the memory engine at <base>: <why>".
Reply unreachable(std::string_view base, std::string_view why);
// The answer's JSON, else {"raw": text}.
json::Value answer_body(const std::string& text);
// The engine's status, 502 outside 100-999.
std::uint16_t answer_status(long status);
// Sends with 3 s to connect and 30 s for the whole exchange.
Result<daemon::HttpAnswer, Reply> send_to_engine(std::string_view base, daemon::HttpExchange x);

}  // namespace rez::dodezidov
