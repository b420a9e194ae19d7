/*
 * Builds the JSON view of a project's rule files and records which exact texts are trusted. Both
 * handlers find the project, resolve its repository folder and end in the same view, which joins
 * three sources: the files on disk, git's list of tracked files and the trusted hashes in the
 * project's guard settings. The trust handler first checks the caller, then the body, the project
 * and the rule, and saves only once all of them pass. Trust is tied to a file name and a hash, so
 * an edited file no longer counts as trusted.
 */
#include "ai/project_rules/routes.hpp"

#include <algorithm>
#include <set>

#include "ai/project_rules/folder.hpp"
#include "base/json/body.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::project_rules {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDir = ".rez/rules";
// Counts trusted entries, not files, so entries whose file is gone take up room until they are
// taken back. The view also reports it as maxRules.
constexpr std::size_t kTrustedMax = 50;
constexpr const char* kExample =
    "---\nname: no-prod-urls\nevent: bash\naction: block\npattern: api\\.example\\.com\n---\nDo not touch production "
    "from an agent. Use the staging address.\n";

// The rule files git tracks, by file name; none when git fails.
std::set<std::string> rules_tracked(const fs::path& root) {
  std::set<std::string> out;
  // With -z the paths end in NUL and come unquoted, so names with spaces or special characters
  // arrive as they are.
  auto listed = git::run(root, {"ls-files", "-z", "--", kDir}, std::chrono::seconds(15));
  // A failure isn't reported: the rules are still listed, each with `tracked` false.
  if (!listed || !listed->success) return out;
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    std::string_view path = rest.substr(0, nul);
    // When no NUL is left, the remainder is emptied so that the loop ends. For `.rez/rules/a.md`,
    // a NUL, `.rez/rules/b.md` and a NUL, it runs twice and yields `a.md` and `b.md`.
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (path.empty()) continue;
    const auto slash = path.rfind('/');
    out.emplace(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  return out;
}

// The state and its reason come from rule_state, while `trusted` is worked out here on its own, so
// a trusted rule may still be in a state other than on. The caller must set `tracked` on the rule
// beforehand.
json::Value rule_view(const ProjectRule& r, const project::guards::Settings& s) {
  const RuleState state = rule_state(r, s);
  const auto trusted = s.rules_trusted.find(r.file);
  json::Object o;
  o.push_back("file", r.file);
  o.push_back("path", std::string(kDir) + "/" + r.file);
  o.push_back("name", r.name);
  o.push_back("event", std::string(event_word(r.event)));
  o.push_back("action", std::string(action_word(r.action)));
  o.push_back("state", state.state);
  o.push_back("why", state.why ? json::Value(*state.why) : json::Value(nullptr));
  o.push_back("tracked", r.tracked);
  // An entry for the file isn't enough: its hash must equal that of the present text. After an
  // edit the old entry remains but this turns false.
  o.push_back("trusted", trusted != s.rules_trusted.end() && trusted->second == r.hash);
  o.push_back("hash", r.hash);
  o.push_back("message", r.message);
  json::Array conditions;
  // Uses the display copies, which hold each condition as text, with `(main)` as the field of the
  // shorthand pattern.
  for (const auto& c : r.conditions_view)
    conditions.push_back(json::Value(json::Object{{"field", c.field}, {"operator", c.op}, {"pattern", c.pattern}}));
  o.push_back("conditions", json::Value(std::move(conditions)));
  return json::Value(std::move(o));
}

// Gives the repository folder, or a 400 carrying the resolver's message. When reading, the message
// also says where rules live.
Result<fs::path, api::Failure> rules_root(const project::Meta& meta, const std::string& id, bool get) {
  auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, id);
  if (repo) return fs::path(*repo);
  if (!get) return std::unexpected(api::error_body(400, repo.error().message));
  return std::unexpected(
      api::error_body(400, repo.error().message + ": rules live in the project's repository, under " + kDir));
}

Result<json::Value, api::Failure> get_rules(api::Context& cx, const api::Param<"id">& id) {
  auto meta = project::get_meta(cx.state().root, id.value);
  if (!meta) return std::unexpected(api::error_body(404, meta.error().message));
  auto root = rules_root(*meta, id.value, true);
  if (!root) return std::unexpected(std::move(root.error()));
  // A project without a guard record is viewed with default settings, so nothing counts as
  // trusted.
  return view(*root, meta->guards.value_or(project::guards::Settings{}));
}

Result<json::Value, api::Failure> trust_rule(api::Context& cx, const api::Param<"id">& id) {
  // This comes before the body is read or the project looked up, so a refused caller learns
  // nothing about either.
  if (!actor::caller_is_window())
    return std::unexpected(api::error_body(
        403, "trusting a project rule is the person's, in the window (project Settings > Guards); an agent cannot"));
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  const json::Value* file_v = body->is_object() ? body->find("file") : nullptr;
  if (!file_v || !file_v->is_string())
    return std::unexpected(api::error_body(422, "Failed to deserialize the JSON body into the target type: missing field `file`"));
  // Reaching this line means `file` was found, which is so only for an object, so the body needs
  // no second check.
  const json::Value* hash_v = body->find("hash");
  const json::Value* trusted_v = body->find("trusted");
  // A null hash counts as absent, but a null `trusted` is turned down.
  if ((hash_v && !hash_v->is_string() && !hash_v->is_null()) || (trusted_v && !trusted_v->is_bool()))
    return std::unexpected(api::error_body(422, "Failed to deserialize the JSON body into the target type: `hash` is text and `trusted` true or false"));
  const std::string file = file_v->as_string();
  const std::string hash = hash_v && hash_v->is_string() ? hash_v->as_string() : std::string();
  // Leaving `trusted` out means giving trust; only an explicit false takes it back.
  const bool trust = !trusted_v || trusted_v->as_bool();

  auto loaded = project::get(cx.state().root, id.value);
  if (!loaded) return std::unexpected(api::error_body(404, loaded.error().message));
  auto root = rules_root(loaded->meta, id.value, false);
  if (!root) return std::unexpected(std::move(root.error()));
  project::guards::Settings s = loaded->meta.guards.value_or(project::guards::Settings{});
  if (trust) {
    // Loaded for this request, so that the hash sent is compared with the rule's present text, not
    // with what an earlier view showed.
    const Rules rules = load(*root);
    const auto rule = std::find_if(rules->begin(), rules->end(), [&](const ProjectRule& r) { return r.file == file; });
    if (rule == rules->end())
      return std::unexpected(api::error_body(404, "there is no rule file '" + file + "' in " + kDir));
    if (hash.empty()) return std::unexpected(api::error_body(400, "name the `hash` you read: trust is for this exact text"));
    if (hash != rule->hash)
      return std::unexpected(api::error_body(409, file + " changed since you read it: read it again, then trust it"));
    if (rule->error)
      return std::unexpected(
          api::error_body(409, file + " has a mistake, so there is nothing to trust yet: " + *rule->error));
    // A file that already has an entry is exempt, since its hash is replaced and the count stays
    // the same. With 50 entries, an edited rule can be trusted again, but a 51st file gets 409.
    if (!s.rules_trusted.contains(file) && s.rules_trusted.size() >= kTrustedMax)
      return std::unexpected(api::error_body(409, "you already trust " + std::to_string(kTrustedMax) +
                                                      " rules, the most a project may run: take back one first"));
    s.rules_trusted[file] = hash;
  } else {
    // The rule isn't looked up here, so trust can be taken back from a file that no longer exists.
    // Erasing a name that has no entry changes nothing.
    s.rules_trusted.erase(file);
  }
  // Settings equal to the defaults are stored as no record at all, so giving and then taking back
  // the only trust leaves the project as it was.
  if (s == project::guards::Settings{})
    loaded->meta.guards.reset();
  else
    loaded->meta.guards = s;
  if (auto saved = project::save(cx.state().root, *loaded); !saved)
    return std::unexpected(api::error_body(500, saved.error().message));
  return view(*root, s);
}

}  // namespace

json::Value view(const fs::path& root, const project::guards::Settings& s) {
  const Rules rules = load(root);
  const auto tracked = rules_tracked(root);
  json::Array list;
  std::set<std::string> present;
  // Each rule is copied because `tracked` is set on it; the loaded list stays as it was.
  for (ProjectRule r : *rules) {
    r.tracked = tracked.contains(r.file);
    present.insert(r.file);
    list.push_back(rule_view(r, s));
  }
  json::Array gone;
  // Trusted names with no file in the folder are listed apart, so the person can see them and take
  // them back. If a.md and b.md are trusted and only a.md exists, this holds b.md.
  for (const auto& [file, _] : s.rules_trusted)
    if (!present.contains(file)) gone.push_back(json::Value(file));
  json::Object limits;
  limits.push_back("maxRules", static_cast<std::uint64_t>(kTrustedMax));
  limits.push_back("maxFiles", static_cast<std::uint64_t>(kRuleFilesMax));
  limits.push_back("maxFileBytes", kRuleBytesMax);
  limits.push_back("timeLimitMs", static_cast<std::uint64_t>(kSlowMs));
  limits.push_back("strikes", static_cast<std::uint64_t>(kStrikesToRest));
  json::Object o;
  o.push_back("dir", kDir);
  o.push_back("root", root.string());
  // The settings name the guards that are off, so a project with no settings has this one on.
  o.push_back("guardOn", std::find(s.off.begin(), s.off.end(), "project-rules") == s.off.end());
  o.push_back("rules", json::Value(std::move(list)));
  o.push_back("gone", json::Value(std::move(gone)));
  o.push_back("limits", json::Value(std::move(limits)));
  o.push_back("example", kExample);
  return json::Value(std::move(o));
}

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/rules", &get_rules);
  routes.put("/api/projects/:id/rules/trust", &trust_rule);
}

}  // namespace rez::project_rules
