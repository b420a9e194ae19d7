#pragma once
// The client of the code-graph service (doz_irodaz): the service keeps its
// port and token files in `.rez/zavava` under the projects root; writes go
// to 127.0.0.1 on that port with the token in `X-ZID-Edada-Token`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::zavava_client {

struct Service {
  std::uint16_t port = 0;
  std::string token;
  // The projects root the files were found under. A service found there is
  // called through the connection that checks its health answer names this
  // root before the token leaves; one given only a port and a token is
  // called as it is.
  std::filesystem::path root = {};
  // The port and token were read for the one call this value was found for
  // (service_for): its first try sends with them rather than reading the
  // files again. A value kept for many calls leaves it false, so each of
  // them reads the files afresh.
  bool one_call = false;
};
// The service of the projects root: its port file and a non-empty token
// file (regular files, not links); none when either is missing.
std::optional<Service> find_service(const std::filesystem::path& root);

// A failed call: its code word, HTTP status (503: the service does not
// answer) and message.
struct CallError {
  std::string code;
  std::uint16_t status = 500;
  std::string message;
};

// None for a project id the service takes (a valid id, or "@machine");
// else "bad_project_id" 400 "'<id>' is not a project id".
std::optional<CallError> check_project(std::string_view project);

// One call: method, target (path and query) and an optional JSON body; the
// answer as JSON with an object's `protocol` member left out. A service
// that does not answer is "zavava_unavailable" 503; its refusal keeps the
// code, status and message of its error object.
Result<json::Value, CallError> exchange(const Service& service, std::string_view method, std::string_view target,
                                        std::optional<std::string> body);

// `exchange` with no thread waiting on the service, from a thread that may
// block (a blocking job): a service found under its root is asked on the
// runtime's I/O threads, and `done` gets the same outcome `exchange` gives,
// once, on the thread of the last step (see zavava::call_with_start_async);
// one given only a port and a token is asked on this thread.
using Exchanged = std::function<void(Result<json::Value, CallError>)>;
void exchange_async(const Service& service, std::string_view method, std::string_view target,
                    std::optional<std::string> body, Exchanged done);

// POST /v1/projects/<project>/graph/<operation> with the fields and
// `actor`; the service's answer without its `protocol` member.
Result<json::Value, CallError> graph_write(const Service& service, std::string_view project,
                                           std::string_view operation, std::string_view actor,
                                           const json::Value& fields);
// The same with no thread waiting on the service (exchange_async); `done`
// gets what graph_write gives.
void graph_write_async(const Service& service, std::string_view project, std::string_view operation,
                       std::string_view actor, const json::Value& fields, Exchanged done);
inline Result<json::Value, CallError> write_node(const Service& s, std::string_view project, std::string_view actor,
                                                 const json::Value& fields) {
  return graph_write(s, project, "node", actor, fields);
}
// The answer may hold `dangling`: the endpoints the graph does not have.
inline Result<json::Value, CallError> write_link(const Service& s, std::string_view project, std::string_view actor,
                                                 const json::Value& fields) {
  return graph_write(s, project, "link", actor, fields);
}

}  // namespace rez::zavava_client
