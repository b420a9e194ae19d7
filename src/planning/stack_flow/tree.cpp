// The stacks, the flows their sets declare, the embedded tree of flow files
// and the bundle of one stack's files for one repository.
#include <sys/stat.h>

#include <algorithm>

#include "base/text/text.hpp"
#include "planning/stack_flow/stack_flow.hpp"

namespace rez::stack_flow {

namespace {

// Any one of these names at the repository root meets a web flow's condition; the list is also
// printed, in this order, in the reason for leaving such a flow out.
const std::vector<std::string> kWranglerFiles = {"wrangler.jsonc", "wrangler.json", "wrangler.toml"};

// The shared sets that apply to a stack.
std::vector<std::string_view> shared_sets_of(std::string_view stack) {
  // Flutter gets an empty list, and so does an unknown name, so callers loop over the answer
  // without testing the stack first.
  if (stack == "convex" || stack == "supabase") return {"web-release"};
  return {};
}

// Without `web` the flow has no `when`, which build_bundle takes as no condition at all.
StackFlow flow(std::string id, std::string kind, std::string label, std::string why, bool web = false) {
  StackFlow f{std::move(id), std::move(kind), std::move(label), std::move(why), std::nullopt};
  if (web) f.when = FlowWhen{kWranglerFiles};
  return f;
}

std::vector<StackFlow> web_release_flows() {
  return {flow("web-release", "loop", "Web frontend release", "the frontend's release with the person's approval", true),
          flow("web-deploy-preview", "guarded", "Upload a preview version of the frontend",
               "a preview is the person's own step", true),
          flow("web-deploy", "guarded", "Deploy the frontend to production", "production is the person's own step",
               true)};
}

bool exists_at_root(const fs::path& repo, const std::string& name) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts even when its target is gone, and
  // so does a directory of that name. An error of any sort counts as absent.
  return ::lstat((repo / name).c_str(), &st) == 0;
}

}  // namespace

bool is_known(std::string_view stack) { return stack == "flutter" || stack == "convex" || stack == "supabase"; }

std::optional<StackSet> stack_set(std::string_view stack) {
  if (!is_known(stack)) return std::nullopt;
  StackSet s{std::string(stack), {}};
  if (stack == "flutter") {
    s.flows = {flow("flutter-release", "loop", "Flutter release", "analyze, test, build, a manual test, then shipping"),
               flow("flutter-pub-outdated", "automation", "Weekly pub outdated", "outdated packages noticed weekly"),
               flow("flutter-build-appbundle", "guarded", "Build the app bundle for the store",
                    "the store build is the person's own step")};
  } else if (stack == "convex") {
    s.flows = {flow("convex-change", "loop", "Convex change", "a backend change from type check to production"),
               flow("convex-nightly-check", "automation", "Nightly type check and tests", "breakage noticed overnight"),
               flow("convex-deploy-prod", "guarded", "Deploy to production (Convex)", "production is the person's own step"),
               flow("convex-nightly-check-run", "script", "Type check and tests (nightly)",
                    "what the nightly automation runs")};
  } else {
    // Only supabase gets here, because is_known has turned away the rest. A stack added to
    // is_known needs its own branch above, or it would be given these flows.
    s.flows = {flow("supabase-migration", "loop", "Supabase migration", "a database change from migration to production"),
               flow("supabase-migration-check", "automation", "Check the migrations after a push",
                    "migrations checked on a clean database"),
               flow("supabase-db-push-dev", "guarded", "Push migrations to the development project",
                    "a hosted database is the person's own step"),
               flow("supabase-db-push-prod", "guarded", "Push migrations to production",
                    "production is the person's own step"),
               flow("supabase-functions-deploy", "guarded", "Deploy edge functions", "a deploy is the person's own step"),
               flow("supabase-migration-check-run", "script", "Check the migrations on a clean local database",
                    "what the migration automation runs")};
  }
  // Shared flows come after the stack's own: convex ends with 4 + 3 = 7 flows, supabase with 6 + 3
  // = 9, and flutter stays at 3.
  if (!shared_sets_of(stack).empty())
    for (auto& f : web_release_flows()) s.flows.push_back(std::move(f));
  return s;
}

// These names are part of the embedded paths, so embedded_flow_file and build_bundle both take
// them from here; a kind not listed has no file.
std::optional<std::string_view> kind_folder(std::string_view kind) {
  if (kind == "loop") return "loops";
  if (kind == "script") return "scripts";
  if (kind == "guarded") return "guarded";
  if (kind == "automation") return "automations";
  return std::nullopt;
}

// The stack's own file wins over a shared one. For convex, loop and web-release the search tries
// convex/loops/web-release.json, then _shared/web-release/loops/web-release.json; an unknown stack
// or kind ends it before either.
std::optional<std::string> embedded_flow_file(std::string_view stack, std::string_view kind, std::string_view id) {
  if (!is_known(stack)) return std::nullopt;
  auto folder = kind_folder(kind);
  if (!folder) return std::nullopt;
  auto find = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& f : embedded_files())
      if (f.path == path) return std::string(f.text);
    return std::nullopt;
  };
  const std::string rest = std::string(*folder) + "/" + std::string(id) + ".json";
  if (auto own = find(std::string(stack) + "/" + rest)) return own;
  for (auto set : shared_sets_of(stack))
    if (auto shared = find("_shared/" + std::string(set) + "/" + rest)) return shared;
  return std::nullopt;
}

// `folder` picks the files and `base` is what gets cut from their paths. With folder convex/loops
// and base convex, convex/loops/convex-change.json is stored as loops/convex-change.json. An entry
// already in `out` under the same key is replaced.
void collect_embedded_folder(std::string_view folder, std::string_view base, std::map<std::string, std::string>& out) {
  // The closing slash keeps a folder from matching a longer name that merely begins with it.
  const std::string prefix = std::string(folder) + "/";
  const std::string base_prefix = std::string(base) + "/";
  for (const auto& f : embedded_files()) {
    if (!f.path.starts_with(prefix) || !f.path.starts_with(base_prefix)) continue;
    if (!text::valid_utf8(f.text)) continue;
    std::string key(f.path.substr(base_prefix.size()));
    // build_bundle compares these keys with ones it builds with forward slashes.
    std::replace(key.begin(), key.end(), '\\', '/');
    out[key] = std::string(f.text);
  }
}

StackFlowBundle build_bundle(std::string_view stack, const fs::path& repo) {
  StackFlowBundle b;
  b.stack = std::string(stack);
  if (!is_known(stack)) return b;
  const auto set = stack_set(stack);
  const std::vector<StackFlow> flows = set ? set->flows : std::vector<StackFlow>{};
  // Answers the flow's id and the reason when the file at `key` belongs to a flow whose condition
  // the repository does not meet. Nullopt covers a met condition and also a key that is no flow's
  // file, such as AGENTS.md, so those files stay in.
  auto unmet = [&](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& f : flows) {
      auto folder = kind_folder(f.kind);
      if (!folder || key != std::string(*folder) + "/" + f.id + ".json" || !f.when || f.when->any_file.empty()) continue;
      const bool met = std::any_of(f.when->any_file.begin(), f.when->any_file.end(),
                                   [&](const std::string& name) { return exists_at_root(repo, name); });
      if (met) continue;
      return std::pair{f.id, "the project has none of " + text::join(f.when->any_file) + " at its root"};
    }
    return std::nullopt;
  };
  // Keeps one entry per id, with the first reason given.
  auto leave_out = [&](const std::string& id, const std::string& why) {
    if (std::none_of(b.left_out.begin(), b.left_out.end(), [&](const auto& l) { return l.first == id; }))
      b.left_out.emplace_back(id, why);
  };
  std::map<std::string, std::string> own;
  collect_embedded_folder(stack, stack, own);
  for (auto& [key, text] : own) {
    if (auto why = unmet(key)) {
      leave_out(why->first, why->second);
      continue;
    }
    b.files.emplace(key, std::move(text));
  }
  for (auto set_name : shared_sets_of(stack)) {
    const std::string base = "_shared/" + std::string(set_name);
    std::map<std::string, std::string> shared;
    collect_embedded_folder(base, base, shared);
    // Unlike the stack's own files, which are judged one by one, a shared set goes in whole or not
    // at all: one unmet flow drops its AGENTS.md and other files too.
    std::optional<std::string> reason;
    for (const auto& [key, _] : shared)
      if (auto why = unmet(key)) {
        reason = why->second;
        break;
      }
    if (reason) {
      for (const auto& [key, _] : shared) {
        if (!key.ends_with(".json")) continue;
        const std::string id = fs::path(key).stem().string();
        // guarded/web-deploy.json gives the id web-deploy. A JSON file whose stem is no flow's id
        // is dropped with the set but not reported.
        if (std::any_of(flows.begin(), flows.end(), [&](const StackFlow& f) { return f.id == id; }))
          leave_out(id, *reason);
      }
      continue;
    }
    for (auto& [key, text] : shared) {
      // The stack and a shared set may each bring an AGENTS.md; the stack's text comes first and
      // the set's is added below it. On any other shared key, emplace keeps the file that is
      // already there.
      if (key == "AGENTS.md" && b.files.contains("AGENTS.md")) {
        b.files["AGENTS.md"] += "\n" + text;
      } else {
        b.files.emplace(key, std::move(text));
      }
    }
  }
  return b;
}

}  // namespace rez::stack_flow
