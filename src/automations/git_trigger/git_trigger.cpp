#include "automations/git_trigger/git_trigger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "automations/refs/details.hpp"
#include "automations/trigger_sources/glob.hpp"
#include "base/clock/clock.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::git_trigger {

namespace {

constexpr auto kPoll = std::chrono::seconds(2);

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

bool has(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words)
    if (x == w) return true;
  return false;
}

struct Watch {
  GitTrigger trigger;
  fs::path key, folder;
  std::string project;
  trigger_sources::EngineHandle engine;
  std::optional<std::int64_t> last_run;
  std::optional<std::string> repo_message, message;
};

struct Handle {
  fs::path key;
  fs::path folder;
  trigger_sources::WakeSignal wake;
};

std::mutex g_mu;
std::map<std::string, Watch, std::less<>> g_watches;       // automation id
std::map<fs::path, std::shared_ptr<Handle>> g_watchers;    // repository key

void watcher_loop(std::shared_ptr<Handle> h) {
  std::map<std::string, refs::Snapshot> baselines;
  for (;;) {
    std::vector<std::pair<std::string, Watch>> mine;
    {
      std::lock_guard lk(g_mu);
      for (const auto& [id, w] : g_watches)
        if (w.key == h->key) mine.emplace_back(id, w);
      if (mine.empty()) {
        g_watchers.erase(h->key);
        return;
      }
    }
    if (trigger_sources::allow_fire_now("git")) {
      auto now = refs::snapshot(h->folder);
      // A burst of commits settles first: while the refs keep moving, look
      // again a second later, for at most five seconds.
      bool moved = false;
      if (now)
        for (const auto& [id, w] : mine)
          if (auto b = baselines.find(id); b != baselines.end() && b->second != *now) moved = true;
      for (int settle = 0; moved && now && settle < 5; ++settle) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto again = refs::snapshot(h->folder);
        if (!again || *again == *now) break;
        now = std::move(again);
      }
      std::lock_guard lk(g_mu);
      for (auto& [id, w] : g_watches)
        if (w.key == h->key) w.repo_message = now ? std::nullopt : std::optional<std::string>(now.error().message);
      if (now) {
        std::map<std::string, refs::MoveDetails> details;
        std::map<std::string, json::Value> tags;
        std::vector<std::pair<trigger_sources::EngineHandle, trigger_sources::SourceRequest>> fires;
        for (const auto& [id, w] : mine) {
          auto base = baselines.find(id);
          if (base == baselines.end()) {
            baselines[id] = *now;  // what is there when it starts is old news
            continue;
          }
          auto held = g_watches.find(id);
          for (const refs::RefMove& move : refs::changes(base->second, *now)) {
            const std::string ck = move.ref + ":" + move.before.value_or("-") + ":" + move.after;
            json::Value payload;
            std::optional<Matched> m;
            if (move.kind == refs::RefKind::Tag) {
              m = match(w.trigger, move, false, std::nullopt, 0);
              if (!m) continue;
              auto t = tags.find(ck);
              if (t == tags.end()) t = tags.emplace(ck, refs::tag_payload(move, w.folder, std::nullopt)).first;
              payload = t->second;
              payload.as_object().push_back("project", w.project);
            } else {
              auto d = details.find(ck);
              if (d == details.end()) d = details.emplace(ck, refs::move_details(w.folder, move, *now)).first;
              const refs::MoveDetails& md = d->second;
              const auto files = md.files_known ? std::optional(md.files) : std::nullopt;
              const bool merged = md.merged_from.has_value();
              m = match(w.trigger, move, merged, files, md.commit_count);
              if (!m) {
                GitTrigger open = w.trigger;
                open.paths.clear();
                if (!w.trigger.paths.empty() && !md.files_known && held != g_watches.end())
                  if (auto would = match(open, move, merged, files, md.commit_count))
                    held->second.message = std::string(would->event == "merge" ? "a merge" : "a push") + " on " +
                                           move.name +
                                           ": the changed files could not be read, so the paths filter could not "
                                           "be applied and no run was started";
                continue;
              }
              payload = refs::push_payload(m->event, move, md, w.project);
            }
            if (held != g_watches.end()) held->second.message.reset();
            fires.push_back({w.engine, trigger_sources::SourceRequest{id, "git", m->slot_key, std::move(payload),
                                                                      std::nullopt}});
          }
          base->second = *now;
        }
        for (const auto& [id, b] : std::map<std::string, refs::Snapshot>(baselines))
          if (!g_watches.contains(id)) baselines.erase(id);
        for (auto& [engine, r] : fires) {
          if (auto it = g_watches.find(r.automation_id); it != g_watches.end())
            it->second.last_run = clock::now_unix_ms();
          engine->queue_start(std::move(r));
        }
      }
    }
    h->wake.wait(kPoll);
  }
}

}  // namespace

GitTrigger read_trigger(const json::Value& t) {
  GitTrigger g;
  if (const json::Value* e = t.find("events"); e && e->is_array())
    for (const auto& w : e->as_array())
      if (w.is_string()) g.events.push_back(w.as_string());
  if (g.events.empty()) g.events = {"push"};
  if (std::string b = text_of(t.find("branch")); !b.empty()) g.branch = b;
  if (std::string r = text_of(t.find("remote")); !r.empty()) g.remote = r;
  if (const json::Value* p = t.find("paths"); p && p->is_array())
    for (const auto& w : p->as_array())
      if (w.is_string()) g.paths.push_back(w.as_string());
  return g;
}

std::optional<Matched> match(const GitTrigger& t, const refs::RefMove& move, bool merged,
                             const std::optional<std::vector<std::string>>& files, std::size_t new_commits) {
  auto slot = [&](const std::string& event) {
    return Matched{event, "git:" + event + ":" + move.ref + ":" + move.before.value_or("-") + ":" + move.after};
  };
  if (move.kind == refs::RefKind::Tag) {
    if (!has(t.events, "tag") || move.before) return std::nullopt;
    bool only_tags = true;
    for (const auto& e : t.events)
      if (e != "tag") only_tags = false;
    if (only_tags && !trigger_sources::glob::matches(t.branch, move.name)) return std::nullopt;
    return slot("tag");
  }
  if (refs::is_automation_branch(move.name)) return std::nullopt;
  if (move.kind == refs::RefKind::Branch ? t.remote != "local" : (t.remote != "origin" || move.remote != "origin"))
    return std::nullopt;
  if (!trigger_sources::glob::matches(t.branch, move.name)) return std::nullopt;
  if (!has(t.events, "push") && !has(t.events, "merge")) return std::nullopt;
  if (!move.before && new_commits == 0) return std::nullopt;
  std::string event;
  if (merged && has(t.events, "merge"))
    event = "merge";
  else if (has(t.events, "push"))
    event = "push";
  else
    return std::nullopt;
  if (!t.paths.empty()) {
    if (!files) return std::nullopt;
    bool any = false;
    for (const auto& f : *files)
      for (const auto& p : t.paths)
        if (trigger_sources::glob::matches_path(p, f)) any = true;
    if (!any) return std::nullopt;
  }
  return slot(event);
}

std::optional<fs::path> repository_key(const fs::path& folder) {
  auto common = refs::run_git(folder, {"rev-parse", "--git-common-dir"});
  if (!common) return std::nullopt;
  std::string c = *common;
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r' || c.back() == ' ')) c.pop_back();
  fs::path p(c);
  if (p.is_relative()) p = folder / p;
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  return ec ? p : canon;
}

bool poke(const fs::path& work_tree, std::chrono::milliseconds delay) {
  auto key = repository_key(work_tree);
  if (!key) return false;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lk(g_mu);
    auto it = g_watchers.find(*key);
    if (it == g_watchers.end()) return false;
    h = it->second;
  }
  h->wake.wake(delay);
  return true;
}

namespace {

class Source final : public trigger_sources::TriggerSource {
 public:
  std::string name() const override { return "git"; }
  std::uint32_t fire_limit() const override { return 120; }
  Status start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) override {
    const json::Value* t = a.document ? a.document->find("trigger") : nullptr;
    if (!t || text_of(t->find("kind")) != "git") return fail("this is not a git trigger");
    if (!a.project) return fail("a git trigger watches a project's repository: make this a project's automation");
    std::optional<fs::path> folder = engine && engine->repository_of ? engine->repository_of(*a.project) : std::nullopt;
    if (!folder) return fail("project '" + *a.project + "' has no repository folder to watch: set its repository in the Git tab");
    auto key = repository_key(*folder);
    if (!key) return fail("project '" + *a.project + "' has no git repository at " + folder->string());
    Watch w{read_trigger(*t), *key, *folder, *a.project, engine, std::nullopt, std::nullopt, std::nullopt};
    std::lock_guard lk(g_mu);
    g_watches[a.id] = std::move(w);
    if (!g_watchers.contains(*key)) {
      auto h = std::make_shared<Handle>();
      h->key = *key;
      h->folder = *folder;
      g_watchers[*key] = h;
      runtime_threads::start_thread("automation-git", [h] { watcher_loop(h); });
    }
    return {};
  }
  void stop(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    if (auto it = g_watches.find(a.id); it != g_watches.end()) g_watches.erase(it);
  }
  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& a) override {
    std::lock_guard lk(g_mu);
    auto it = g_watches.find(a.id);
    if (it == g_watches.end()) return trigger_sources::SourceHealth{};
    return trigger_sources::health_of_messages(it->second.last_run, it->second.repo_message, it->second.message);
  }
};

}  // namespace

void register_kind() { trigger_sources::register_source(std::make_shared<Source>()); }

}  // namespace rez::git_trigger
