// The project operations over the graph service: the path and body of each,
// the answer read as JSON without its `protocol`, and the two ways a
// failure is shown (a sentence, or an answer a route gives unchanged).
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "kg/zavava/zavava.hpp"
#include "store/text/names.hpp"

namespace rez::zavava {

namespace {

// Encodes byte by byte, keeping letters, digits and "-._~": "/" is 0x2F, so its high half gives
// "2", its low half "F", and the result is "%2F". The cast to unsigned char is needed because
// isalnum is undefined for negative values, which bytes above 127 can be in a plain char.
std::string percent_ops(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

std::string bad_id_ops(std::string_view project) { return "'" + std::string(project) + "' is not a project id"; }

// Removes only the top-level `protocol`, keeping the order of the other keys; one nested deeper
// stays, and a value that is not an object is returned as it came.
json::Value without_protocol_ops(json::Value v) {
  if (!v.is_object()) return v;
  json::Object out;
  for (auto& [k, x] : v.as_object())
    if (k != "protocol") out.push_back(k, x);
  return json::Value(std::move(out));
}

// An answer that can't be parsed is treated as Unreachable, so api_error turns it into a 503 like
// a service that never answered.
ZavavaError unreadable_ops(std::string_view reason) {
  return Unreachable{"its answer is not what this app reads (" + std::string(reason) + ")"};
}

}  // namespace

// The form a route gives on: the service's own code, message and status pass through, except where
// this app's token was refused.
ZavavaApiError api_error(const ZavavaError& e) {
  if (const auto* u = std::get_if<Unreachable>(&e)) return {"zavava_unavailable", u->sentence, 503};
  const auto& r = std::get<Refused>(e);
  // Both status and code must match. A 403 with code "x_refused" becomes a 503, since the caller
  // can't mend the app's token; a 403 with another code stays a 403.
  if ((r.status == 401 || r.status == 403) && (r.code == "unauthorized" || r.code.ends_with("_refused")))
    return {"zavava_unavailable", "the daemon refused this app's token (" + r.message + ")", 503};
  return {r.code, r.message, r.status};
}

// The sentence form. Unlike api_error it looks at the status alone, so any 401 or 403 reads as a
// refused token; 400 and 404 show the service's message bare.
std::string error_text(const ZavavaError& e) {
  if (const auto* u = std::get_if<Unreachable>(&e)) return "the graph daemon is not running: " + u->sentence;
  const auto& r = std::get<Refused>(e);
  if (r.status == 400 || r.status == 404) return r.message;
  if (r.status == 401 || r.status == 403) return "the graph daemon is not running: it refused this app's token";
  return "the graph daemon failed: " + r.message;
}

// Returns the answer's bytes unparsed, `protocol` included. The project is checked before it
// enters the path, while `op` goes in unencoded and may hold a slash, as "kg/node" does.
Result<std::string> post_project_op(ZavavaClient& c, std::string_view project, std::string_view op,
                                    std::string_view body) {
  if (!store::layout::is_graph_scope(project)) return fail(bad_id_ops(project));
  auto r = call_with_start(c, "POST", "/v1/projects/" + std::string(project) + "/" + std::string(op), body);
  if (!r) return fail(error_text(r.error()));
  return std::move(*r);
}

Result<json::Value> post_json_op(ZavavaClient& c, std::string_view project, std::string_view op,
                                 const json::Value& doc) {
  auto bytes = post_project_op(c, project, op, json::write(doc));
  if (!bytes) return std::unexpected(bytes.error());
  auto v = json::parse(*bytes);
  if (!v) return fail(error_text(unreadable_ops(v.error().text())));
  return without_protocol_ops(std::move(*v));
}

// The id travels in the JSON body, so it needs no percent-encoding here, unlike in
// neighbours_path.
Result<json::Value> kg_node(ZavavaClient& c, std::string_view project, std::string_view node_id) {
  json::Object o;
  o.push_back("id", node_id);
  return post_json_op(c, project, "kg/node", json::Value(std::move(o)));
}

// Does not check the path: callers check the project id before building it. Without a `doc` no
// body is passed at all, which differs from passing a JSON null.
Result<json::Value, ZavavaApiError> request_json(ZavavaClient& c, std::string_view method, std::string_view path,
                                                 const std::optional<json::Value>& doc) {
  std::optional<std::string> body;
  if (doc) body = json::write(*doc);
  auto r = call_with_start(c, method, path, body);
  if (!r) return std::unexpected(api_error(r.error()));
  auto v = json::parse(*r);
  if (!v) return std::unexpected(api_error(unreadable_ops(v.error().text())));
  return without_protocol_ops(std::move(*v));
}

Result<json::Value, ZavavaApiError> graph_query(ZavavaClient& c, std::string_view project, const json::Value& doc) {
  // A bad id is answered here with a 400, before any call to the service.
  if (!store::layout::is_graph_scope(project)) return std::unexpected(ZavavaApiError{"bad_project_id", bad_id_ops(project), 400});
  return request_json(c, "POST", "/v1/projects/" + std::string(project) + "/graph/query", doc);
}

// Direction "out", relations "calls" and "uses" and limit 5 give
// "?dir=out&rel=calls%2Cuses&limit=5": the relations are joined first and encoded together, so the
// comma is encoded too. An empty direction is left out like a missing one, but a limit of 0 is
// sent.
std::string neighbours_path(std::string_view project, std::string_view node_id,
                            const std::optional<std::string>& direction, const std::vector<std::string>& relations,
                            std::optional<std::uint64_t> limit) {
  std::vector<std::string> parts;
  if (direction && !direction->empty()) parts.push_back("dir=" + percent_ops(*direction));
  if (!relations.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < relations.size(); ++i) joined += (i ? "," : "") + relations[i];
    parts.push_back("rel=" + percent_ops(joined));
  }
  if (limit) parts.push_back("limit=" + std::to_string(*limit));
  std::string path = "/v1/projects/" + std::string(project) + "/nodes/" + percent_ops(node_id) + "/neighbours";
  // The first part takes "?", later ones "&"; with no parts the path stays bare.
  for (std::size_t i = 0; i < parts.size(); ++i) path += (i ? "&" : "?") + parts[i];
  return path;
}

Result<json::Value, ZavavaApiError> neighbours(ZavavaClient& c, std::string_view project, std::string_view node_id,
                                               const std::optional<std::string>& direction,
                                               const std::vector<std::string>& relations,
                                               std::optional<std::uint64_t> limit) {
  if (!store::layout::is_graph_scope(project)) return std::unexpected(ZavavaApiError{"bad_project_id", bad_id_ops(project), 400});
  return request_json(c, "GET", neighbours_path(project, node_id, direction, relations, limit), std::nullopt);
}

// The suffix follows "/app" exactly as given, so it must bring its own leading "/" or "?" and be
// encoded already.
Result<json::Value, ZavavaApiError> app_request(ZavavaClient& c, std::string_view project, std::string_view method,
                                                std::string_view suffix, const std::optional<json::Value>& doc) {
  if (!store::layout::is_graph_scope(project)) return std::unexpected(ZavavaApiError{"bad_project_id", bad_id_ops(project), 400});
  return request_json(c, method, "/v1/projects/" + std::string(project) + "/app" + std::string(suffix), doc);
}

Result<json::Value, ZavavaApiError> graph_write(ZavavaClient& c, std::string_view project, std::string_view op,
                                                std::string_view actor, const json::Value& fields) {
  if (!store::layout::is_graph_scope(project)) return std::unexpected(ZavavaApiError{"bad_project_id", bad_id_ops(project), 400});
  // Checked before as_object below, which needs an object.
  if (!fields.is_object())
    return std::unexpected(ZavavaApiError{"bad_request", "the fields of a write are a JSON object", 400});
  // A copy, so adding the actor leaves the caller's document unchanged.
  json::Object body = fields.as_object();
  body.set("actor", json::Value(std::string(actor)));
  return request_json(c, "POST", "/v1/projects/" + std::string(project) + "/graph/" + std::string(op),
                      json::Value(std::move(body)));
}

Result<json::Value, ZavavaApiError> replay(ZavavaClient& c, std::string_view project) {
  // An empty object, not null, because graph_write refuses anything else with a 400; the body sent
  // then holds just the actor.
  return graph_write(c, project, "replay", "person:app", json::Value(json::Object{}));
}

}  // namespace rez::zavava
