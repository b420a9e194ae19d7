// GET /api/projects/:id/changelog and /rev.
#include "project/changelog/routes.hpp"

#include <cstdint>
#include <string>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_cache/caches.hpp"
#include "project/changelog/changelog.hpp"
#include "project/changelog/queries.hpp"

namespace rez::project {

namespace {

// Used when the query gives no limit; an explicit 0 is kept as 0.
constexpr std::size_t kDefaultLimit = 100;

// Filters the whole log first and cuts it afterwards, so the limit counts matching entries and not
// entries looked at.
Result<json::Value, api::Failure> changelog_route(api::Context& cx, const changelog::ChangelogQuery& q,
                                                  const api::Project& p) {
  const std::uint64_t limit = q.limit.value_or(kDefaultLimit);
  const auto& tool = q.tool;
  const auto& contains = q.contains;
  auto entries = changelog::read_all(cx.state().root, p.id);
  if (!entries) return std::unexpected(api::Failure(api::from_text(entries.error().message)));
  // Taken before the filters and before entries are moved out, so total is the length of the whole
  // log.
  const std::size_t total = entries->size();
  json::Array kept;
  for (auto& e : *entries) {
    if (tool) {
      const json::Value* t = e.find("tool");
      // An entry without a text tool cannot match and is left out.
      if (!t || !t->is_string() || t->as_string() != *tool) continue;
    }
    if (contains) {
      const json::Value* args = e.find("args");
      // The search runs over the serialised arguments, so it also hits key names and longer ids:
      // rec_1 finds rec_10.
      if (!args || json::write(*args).find(*contains) == std::string::npos) continue;
    }
    kept.push_back(std::move(e));
  }
  // Drops from the front to keep the newest entries in log order: 250 kept with a limit of 100
  // loses the first 150. The test also ensures that the subtraction stays within the array.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  json::Object out;
  out.push_back("entries", json::Value(std::move(kept)));
  out.push_back("total", static_cast<unsigned long long>(total));
  return json::Value(std::move(out));
}

// The revision is the number of changelog entries, while the time comes from the cached project
// state, so the two are separate reads.
Result<json::Value, api::Failure> rev_route(api::Context& cx, const api::Project& p) {
  auto rev = changelog::count(cx.state().root, p.id);
  if (!rev) return std::unexpected(api::Failure(api::from_text(rev.error().message)));
  auto state = project_cache::state(cx.state().root, p.id);
  if (!state) return std::unexpected(api::Failure(api::from_text(state.error().message)));
  // A reference into the loaded state, which must stay alive until the answer is built.
  const std::string& at = (*state)->updated_at;
  json::Object out;
  out.push_back("rev", static_cast<unsigned long long>(*rev));
  // A state never saved has no time of its last save.
  out.push_back("stateUpdatedAt", at.empty() ? json::Value() : json::Value(at));
  return json::Value(std::move(out));
}

}  // namespace


}  // namespace rez::project

namespace rez::changelog {

// The handlers sit in an unnamed namespace of rez::project, so they can be registered only from
// this source, through the using directive below.
void router(api::Routes& routes) {
  using namespace project;
  routes.get("/api/projects/:id/changelog", &changelog_route);
  routes.get("/api/projects/:id/rev", &rev_route);
}

}  // namespace rez::changelog
