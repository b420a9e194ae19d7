/*
 * Runs the control plane's service inside the calling process, with no socket, so tests can send
 * it requests directly. Construction sets MACHINE_TOKEN, then makes the state over a projects
 * folder and the service over that state. The call variants differ in the token and headers they
 * pass, and all end in send, which plays the transport's part and blocks until there is an answer.
 * MACHINE_TOKEN is shared by the process and unset on destruction, so lifetimes of two instances
 * should not overlap.
 */
#include "app/control_plane/in_process.hpp"

#include <stdlib.h>

#include <future>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/state/state.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "net/http/http.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::control_plane {

// A body that does not parse gives a default Value, not an error.
json::Value InProcess::Answer::json() const {
  auto v = json::parse(body);
  return v ? std::move(*v) : json::Value();
}

InProcess::InProcess() : temp_(std::make_unique<rez::testing::TempDir>()) {
  root_ = temp_->path() / "projects";
  std::filesystem::create_directories(root_);
  rez::env::set_process("MACHINE_TOKEN", kToken);
  state_ = state::make(root_);
  service_ = make_service(state_);
}

// The folder belongs to the caller: it is neither created nor removed here, and temp_ stays empty.
InProcess::InProcess(std::filesystem::path root) : root_(std::move(root)) {
  rez::env::set_process("MACHINE_TOKEN", kToken);
  state_ = state::make(root_);
  service_ = make_service(state_);
}

// As the service does when it stops: the terminals a test opened are hung up
// and their session threads joined, so none is still ending while the
// process's statics go.
InProcess::~InProcess() {
  // The index jobs its project writes started end with the plane, before
  // its folders go.
  (void)kg_jobs::drain(std::chrono::seconds(60));
  // Runs in the destructor's body, so the service, the state and the folder still exist while the
  // sessions end.
  pty::close_all();
  rez::env::unset_process("MACHINE_TOKEN");
}

InProcess::Answer InProcess::call(std::string method, std::string target, std::string body) const {
  return call_as(std::move(method), std::move(target), std::move(body), kToken);
}

InProcess::Answer InProcess::call_as(std::string method, std::string target, std::string body, std::string token,
                                     std::string content_type, std::string host) const {
  return send(std::move(method), std::move(target), std::move(body), std::move(token), std::move(content_type),
              std::move(host), {});
}

InProcess::Answer InProcess::call_with(std::string method, std::string target, std::string body,
                                       const std::vector<std::pair<std::string, std::string>>& headers) const {
  return send(std::move(method), std::move(target), std::move(body), kToken, "application/json", "127.0.0.1:7421",
              headers);
}

InProcess::Answer InProcess::call_with_token(std::string method, std::string target, std::string body, std::string token,
                                             const std::vector<std::pair<std::string, std::string>>& headers) const {
  return send(std::move(method), std::move(target), std::move(body), std::move(token), "application/json",
              "127.0.0.1:7421", headers);
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string InProcess::Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return {};
}

InProcess::Answer InProcess::send(std::string method, std::string target, std::string body, std::string token,
                                  std::string content_type, std::string host,
                                  const std::vector<std::pair<std::string, std::string>>& extra) const {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // "/api/a?x=1" gives path "/api/a" and query "x=1". Without a '?', q is npos and substr takes
  // the whole target.
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // An empty host or token leaves its header out, which lets a test send a request that lacks it.
  // Content-Type goes only with a body.
  if (!host.empty()) r.headers.add("Host", host);
  if (!token.empty()) r.headers.add("x-rez-token", token);
  if (!body.empty() && !content_type.empty()) r.headers.add("Content-Type", content_type);
  for (const auto& [k, v] : extra) r.headers.add(k, v);
  // Moved last, since the Content-Type condition above still reads body.
  r.body = std::move(body);
  r.peer_ip = "127.0.0.1";
  auto b = service_->begin(r);
  http::Response out;
  if (b.answer) {
    out = std::move(*b.answer);
  } else if (r.body.size() > b.body_limit) {
    // The limit comes from begin, and a body of exactly that size still goes to finish. A larger
    // one never does: its 413 passes through refused with the state begin returned.
    out = service_->refused(b.state, http::Response::text(413, std::string(http::kBodyTooLarge)));
  } else {
    // The callback holds p by reference, and f.get() keeps this frame alive until it has run, on
    // whichever thread that is. There is no time limit, so a handler that never responds would
    // block the test.
    std::promise<http::Response> p;
    auto f = p.get_future();
    service_->finish(std::move(r), b.state, [&p](http::Response x) { p.set_value(std::move(x)); });
    out = f.get();
  }
  return {out.status, std::string(out.headers.get("content-type").value_or("")), out.take_body(),
          out.headers.items()};
}

}  // namespace rez::control_plane
