#include "orchestration/zuzaro_service/routes.hpp"

#include <mutex>
#include <set>

#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "service/user_service/user_service.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"

namespace rez::zuzaro_service {

// GET /api/zuzaro/service/logs: how many of the last log lines (20 when
// absent).
struct ZuzaroLogsQuery {
  std::optional<std::uint64_t> lines;
  static constexpr bool kQuery = true;
  static const json::Record<ZuzaroLogsQuery>& json_record();
};

const json::Record<ZuzaroLogsQuery>& ZuzaroLogsQuery::json_record() {
  static const auto r = json::record<ZuzaroLogsQuery>("ZuzaroLogsQuery", json::field("lines", &ZuzaroLogsQuery::lines));
  return r;
}

namespace {

struct StoppedSet {
  std::mutex m;
  std::set<std::string, std::less<>> names;
};
StoppedSet& stopped_routes() {
  static StoppedSet s;
  return s;
}

api::Failure failed_routes(const ActionError& e) { return api::error_body(e.status, e.message); }

Result<json::Value, api::Failure> get_status(api::Context& cx) {
  auto s = settings_from_env(cx.state().root);
  if (!s) return std::unexpected(api::error_body(400, s.error().message));
  return status(*s, machine_host());
}

Result<json::Value, api::Failure> get_logs(api::Context& cx, const ZuzaroLogsQuery& q) {
  auto s = settings_from_env(cx.state().root);
  if (!s) return std::unexpected(api::error_body(400, s.error().message));
  return logs(*s, machine_host(), q.lines.value_or(20));
}

Result<json::Value, api::Failure> post_action(api::Context& cx) {
  const auto raw = cx.param("action");
  if (!raw) return std::unexpected(api::Failure(api::missing_path_parameter("action")));
  const std::string word(*raw);
  const auto action = parse_action(word);
  if (!action)
    return std::unexpected(api::error_body(
        404, "no such action \"" + word + "\": install, start, restart, stop, enable, disable or install-tools"));
  const auto overwrite = user_service::read_overwrite_body(cx.request().body);
  if (!overwrite) return std::unexpected(api::error_body(400, overwrite.error().message));
  auto s = settings_from_env(cx.state().root);
  if (!s) return std::unexpected(api::error_body(400, s.error().message));
  auto done = run_action(*s, machine_host(), *action, *overwrite);
  if (!done) return std::unexpected(failed_routes(done.error()));
  if (*action == Action::Start || *action == Action::Restart) release_stopped("zuzaro");
  else if (*action == Action::Stop) hold_stopped("zuzaro");
  json::Object o;
  o.push_back("ok", true);
  o.push_back("message", done->message);
  o.push_back("state", std::move(done->state));
  return json::Value(std::move(o));
}

}  // namespace

void hold_stopped(std::string_view name) {
  auto& s = stopped_routes();
  std::lock_guard lk(s.m);
  s.names.emplace(name);
}

void release_stopped(std::string_view name) {
  auto& s = stopped_routes();
  std::lock_guard lk(s.m);
  if (auto it = s.names.find(name); it != s.names.end()) s.names.erase(it);
}

bool held_stopped(std::string_view name) {
  auto& s = stopped_routes();
  std::lock_guard lk(s.m);
  return s.names.contains(name);
}

void router(api::Routes& routes) {
  routes.get("/api/zuzaro/service", &get_status);
  routes.get("/api/zuzaro/service/logs", &get_logs);
  routes.post("/api/zuzaro/service/:action", &post_action);
}

}  // namespace rez::zuzaro_service

REZ_QUERY_RECORD(rez::zuzaro_service::ZuzaroLogsQuery);
