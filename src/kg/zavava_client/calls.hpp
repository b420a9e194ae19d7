#pragma once
// The graph service's reads and queries beside its writes: a node with its
// neighbours, a graph query, a project operation's JSON; the one form of a
// failed call, and the service of the projects root for this request.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kg/zavava_client/zavava_client.hpp"

namespace rez::zavava_client {

// The service of the root for one request: none when DOZ_IRODAZ switches
// it off or it keeps no port and token files. Its port and token serve that
// request's one call (Service::one_call).
std::optional<Service> service_for(const std::filesystem::path& root);

// A failed call in its one form: not reachable gives "zavava_unavailable",
// the reason and 503; a 401 or 403 whose code is "unauthorized" or ends in
// "_refused" gives "zavava_unavailable", "the daemon refused this app's
// token (<message>)" and 503; any other answer keeps its code, message and
// status.
CallError error_record(CallError e);
// The failure as one text: "the graph daemon is not running: <reason>" for
// a service that does not answer or refuses the token, the message itself
// for 400 and 404, "the graph daemon failed: <message>" for the rest.
std::string error_text(const CallError& e);

// Letters, digits, "-", ".", "_" and "~" kept; every other byte %XX.
std::string percent_encode(std::string_view s);

// POST /v1/projects/<project>/graph/query with the body unchanged.
Result<json::Value, CallError> query(const Service& s, std::string_view project, const json::Value& body);
// GET /v1/projects/<project>/nodes/<id>/neighbours[?dir=…&rel=…&limit=…].
Result<json::Value, CallError> neighbours(const Service& s, std::string_view project, std::string_view node_id,
                                          const std::optional<std::string>& dir, const std::vector<std::string>& rels,
                                          std::optional<std::uint64_t> limit);
// POST /v1/projects/<project>/<operation> with the body; the answer or the
// failure's text.
Result<json::Value> post_json(const Service& s, std::string_view project, std::string_view operation,
                              const json::Value& body);

}  // namespace rez::zavava_client
