/*
 * Pairs an agent's request for an artifact with the window that makes it, through a process-wide
 * map of waiting requests keyed by request id. The request route checks its target against the
 * design file, puts an entry in the map, tells the window on the bus and then waits in slices. The
 * make route, open to the "ui" actor alone, builds the artifact and passes the result or the
 * failure back through that entry. The entry has to be in the map before the bus message goes out,
 * and one mutex guards both the map and what its entries hold. Listing reads the stored artifacts
 * and does not touch the map.
 */
#include "ui/mockup_artifact/routes.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "artifacts/page/page.hpp"
#include "artifacts/artifacts/store.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/handler_steps.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/bus/bus.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/design_file/routes.hpp"
#include "ui/mockup_artifact/artifact.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mockup_artifact {

namespace {

using Answer = Result<http::Response, api::Failure>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSettingsRefusal = "the Settings workspace has no design file";
constexpr std::string_view kNotTheWindow =
    "a mockup's snapshot comes from the window's frame, so only the window sends it (the human seat, X-REZ-Client: "
    "ui). An agent asks with rez_mockup_artifact, and the window makes the artifact";

// One waiting request. `reply` is replaced for each slice of the wait, while `failure` and
// `failure_at` hold the first reported reason and its time, which the waiter reads when a slice
// ends.
struct Pending {
  api::Later<json::Value> reply;
  std::string project;
  std::optional<std::string> failure;
  Clock::time_point failure_at;
  // The answer, once delivered: kept until the waiter takes it, so one
  // that lands between two slices of the wait is not lost.
  std::optional<json::Value> delivered;
};

// Held just for short lookups and changes, and released before a `co_await` or a `give`: a
// coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
// locked it.
std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// Callers take pending_mutex() first and keep it while they use an iterator or reference into the
// map.
std::unordered_map<std::string, Pending>& pending() {
  static std::unordered_map<std::string, Pending> map;
  return map;
}

http::Response reply_response(const Reply& r) {
  return http::Response::json_text(r.status, json::write(r.body));
}

api::Failure refused_artifact(std::uint16_t status, std::string message) {
  return api::error_body(status, std::move(message));
}

Result<api::Project, api::Failure> load_artifact(api::Context& cx, std::string_view id) {
  if (project::is_settings_key(id)) return std::unexpected(refused_artifact(400, std::string(kSettingsRefusal)));
  return api::Project::resolve(cx, id);
}

Answer make_route(api::Context& cx, const MakeBody& body, const api::Param<"id">& id) {
  // This comes before the project lookup, so another caller gets 403 even for the settings key,
  // where the window gets 400.
  if (actor::current_name() != "ui") return std::unexpected(refused_artifact(403, std::string(kNotTheWindow)));
  auto p = load_artifact(cx, id.value);
  if (!p) return std::unexpected(p.error());
  // A report makes no artifact. It is answered with `told` even when record_failure finds no such
  // request, so the window need not know whether anyone still waits. An `error` without a request
  // id does not stop here and goes on to the make.
  if (body.req_id && body.error) {
    record_failure(*body.req_id, p->id, std::string(text::truncate_chars(*body.error, 400)));
    return http::Response::json_text(200, R"({"ok":true,"told":true})");
  }
  // The artifact is made whether or not its request still waits; the delivery result below is
  // ignored because the artifact stands either way.
  Reply made = make_artifact(cx.state().root, p->id, body);
  if (body.req_id) {
    if (made.status == 200) {
      (void)deliver_result(*body.req_id, p->id, made.body);
    } else {
      const json::Value* e = made.body.find("error");
      record_failure(*body.req_id, p->id, e && e->is_string() ? e->as_string() : "the artifact was not made");
    }
  }
  return reply_response(made);
}

Answer list_route(api::Context& cx, const api::Param<"id">& id) {
  auto p = load_artifact(cx, id.value);
  if (!p) return std::unexpected(p.error());
  auto folder = artifacts::dir(cx.state().root, p->id);
  if (!folder) return std::unexpected(refused_artifact(400, folder.error().message));
  // Narrowed to artifacts of kind "mockup" made from the design file, so the project's other
  // artifacts stay out of the list.
  auto rows = artifacts::list_made_from(*folder, "mockup", kDesignPath);
  if (!rows) return std::unexpected(refused_artifact(400, rows.error().message));
  json::Array out;
  for (const auto& [artifact, hash] : *rows) out.push_back(list_entry(json::to_value(artifact.sidecar), hash));
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"artifacts", json::Value(std::move(out))}})));
}

// `secs` is the clamped wait, so a request that sent 0 reads "within 1 s".
std::string needs_window_text(std::uint64_t secs) {
  return "no REZ window made the artifact within " + std::to_string(secs) +
         " s. A mockup is drawn by the component library in the window's story frame, so REZ needs a window open "
         "on this project (the desktop app, or a browser tab on this host) with the library built and on. Open the "
         "project's Design page and try again, or press Make artifact on the mockup";
}

void remove_pending(const std::string& rid) {
  std::lock_guard lock(pending_mutex());
  pending().erase(rid);
}

// The agent's request: the window is told on the bus, and the answer comes
// when the window's make request delivers it; the wait is on the reply in
// slices of at most 250 ms, holding no thread.
api::Async<Answer> request_route(api::Context& cx, const RequestBody& body, const api::Param<"id">& id) {
  // Equal means both or neither were sent: `{}` compares false with false and is refused, as is a
  // body with both.
  if (body.mockup.has_value() == body.page.has_value())
    co_return std::unexpected(refused_artifact(400, "send mockup (a mockup id) or page (a page id), one of them"));
  // What the wait needs is copied out before the first suspension.
  const std::string kind = body.mockup ? "mockup" : "page";
  const std::string target = body.mockup ? *body.mockup : *body.page;
  const std::string project_id = id.value;
  std::uint64_t secs = body.wait.value_or(30);
  // A missing wait gives 30 s, 0 gives 1 s and 500 gives 60 s.
  secs = secs == 0 ? 1 : std::min<std::uint64_t>(secs, 60);
  if (project::is_settings_key(id.value)) co_return std::unexpected(refused_artifact(400, std::string(kSettingsRefusal)));
  auto p = api::find_project(cx.state().root, id.value);
  if (!p) co_return std::unexpected(refused_artifact(p.error().status, std::move(p.error().message)));
  auto folder = design_file::code_root(cx.state(), *p);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const std::filesystem::path code = *folder;
  // The file is read on the pool, and the lambda owns its copy of the path, so it does not depend
  // on this frame's locals.
  auto summary = co_await api::on_pool([code] { return json::Value(design_file::read_design(code)); });
  if (!summary) co_return std::unexpected(refused_artifact(500, summary.error()));
  // An unknown target is refused before an entry or a bus message exists, so there is nothing to
  // clean up.
  if (auto missing = check_target(*summary, kind, target)) co_return std::unexpected(refused_artifact(404, *missing));

  const std::string rid = new_request_id();
  api::Later<json::Value> reply;
  {
    std::lock_guard lock(pending_mutex());
    // Registered before the bus message: a window that answered at once would otherwise find no
    // entry, and deliver_result would drop its answer.
    pending()[rid] = Pending{reply, project_id, std::nullopt, {}};
  }
  (void)bus::notify_project(project_id, "mockup.artifact", rid, {kind, target});

  const auto deadline = Clock::now() + std::chrono::seconds(secs);
  std::optional<json::Value> got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With 90 ms left the slice is 90 ms; with none left it is still 1 ms. Slices are needed
    // because record_failure does not wake the reply, so a failure is seen when a slice ends.
    got = co_await reply.wait(std::max(std::chrono::milliseconds(1), std::min(left, std::chrono::milliseconds(250))));
    if (got) break;
    std::optional<std::string> failure;
    Clock::time_point at{};
    {
      std::lock_guard lock(pending_mutex());
      auto it = pending().find(rid);
      // Picks up an answer given to a reply whose slice had already run out. The moved-from
      // optional still counts as set, so a second delivery is refused until the entry is gone.
      if (it != pending().end() && it->second.delivered) got = std::move(it->second.delivered);
      if (it != pending().end() && it->second.failure) {
        failure = it->second.failure;
        at = it->second.failure_at;
      }
    }
    if (got) break;
    // A failure is held for 4 s, and an artifact delivered in that time still wins. Reported at 1
    // s, it ends the wait at about 5 s; if the deadline comes first, the answer is the 409 below.
    if (failure && Clock::now() - at >= std::chrono::seconds(4)) {
      remove_pending(rid);
      co_return std::unexpected(refused_artifact(502, "the window could not make the artifact: " + *failure));
    }
    // Checked after the entry was read, so an answer found at the end of the last slice is still
    // returned.
    if (Clock::now() >= deadline) break;
    // A Later answers once: a slice that ran out closed it, so the next
    // slice waits on a fresh one the delivery will find.
    api::Later<json::Value> next;
    {
      std::lock_guard lock(pending_mutex());
      auto it = pending().find(rid);
      if (it == pending().end()) break;
      // Swapped under the lock deliver_result copies it under. A delivery that got the old reply
      // has also set `delivered`, which the end of the next slice reads.
      it->second.reply = next;
    }
    reply = next;
  }
  remove_pending(rid);
  if (got) co_return http::Response::json_text(200, json::write(*got));
  co_return std::unexpected(api::Failure(api::Refusal{
      409, json::Object{{"error", json::Value("needs_window")}, {"message", json::Value(needs_window_text(secs))}}}));
}

}  // namespace

std::string new_request_id() { return "mq-" + artifacts::short_id(); }

void record_failure(std::string_view request_id, std::string_view project_id, std::string message) {
  std::lock_guard lock(pending_mutex());
  auto it = pending().find(std::string(request_id));
  // Later reports are dropped, so `failure_at` stays at the first one and repeated reports cannot
  // stretch the 4 s.
  if (it == pending().end() || it->second.project != project_id || it->second.failure) return;
  it->second.failure = std::move(message);
  it->second.failure_at = Clock::now();
}

bool deliver_result(std::string_view request_id, std::string_view project_id, json::Value answer) {
  api::Later<json::Value> reply;
  {
    std::lock_guard lock(pending_mutex());
    auto it = pending().find(std::string(request_id));
    // The project has to match as well, so a make in one project cannot answer a request of
    // another.
    if (it == pending().end() || it->second.project != project_id) return false;
    if (it->second.delivered) return false;
    it->second.delivered = answer;
    // The reply is copied out and given after the lock is released: if `give` resumed the waiter
    // on this thread, its remove_pending would need the same mutex.
    reply = it->second.reply;
  }
  (void)reply.give(std::move(answer));
  return true;
}

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/mockup-artifact", &make_route);
  routes.get("/api/projects/:id/mockup-artifacts", &list_route);
  routes.post("/api/projects/:id/mockup-artifact/request", &request_route);
}

}  // namespace rez::mockup_artifact
