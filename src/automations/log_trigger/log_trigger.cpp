#include "automations/log_trigger/log_trigger.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/remote.hpp"
#include "automations/log_trigger/resolve.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::log_trigger {

namespace {

constexpr std::size_t kPayloadBytes = 15'360;

std::string text_or(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

SourceSpec spec_of(const json::Value& trigger) {
  SourceSpec s;
  if (const json::Value* src = trigger.find("source"); src && src->is_object()) {
    s.type = text_or(src->find("type"));
    if (const json::Value* id = src->find("id"); id && id->is_string()) s.id = id->as_string();
    if (const json::Value* p = src->find("path"); p && p->is_string()) s.path = p->as_string();
  }
  return s;
}

std::mutex g_pace_mu;
// Files are cheap to look at: every 2 s. A Worker's log costs a query of
// Cloudflare's: once a minute.
std::chrono::milliseconds g_interval{2000}, g_worker_interval{60'000}, g_tick{250};

struct Reader {
  std::string automation_id;
  SourceSpec spec;
  std::optional<std::string> project;
  Rule rule;
  std::function<Result<LogRead>(std::int64_t now)> read;
  trigger_sources::EngineHandle engine;
  std::chrono::milliseconds interval, tick;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> status_mu = std::make_shared<std::mutex>();
  std::shared_ptr<ReaderStatus> status = std::make_shared<ReaderStatus>();
};

void reader_loop(Reader r) {
  Groups groups;
  std::optional<std::string> logged;
  while (!r.stop->load()) {
    const std::int64_t now = clock::now_unix_ms();
    Result<LogRead> got = fail("the log reader stopped unexpectedly; it tries again at the next poll");
    try {
      got = r.read(now);
    } catch (...) {
    }
    if (!got) {
      {
        std::lock_guard lk(*r.status_mu);
        r.status->last_error = got.error().message;
        ++r.status->polls;
      }
      if (logged != got.error().message) {
        logs::warn("automations", "the log trigger of " + r.automation_id + " could not read its source: " +
                                      got.error().message);
        logged = got.error().message;
      }
    } else {
      {
        std::lock_guard lk(*r.status_mu);
        r.status->last_error.reset();
        if (got->note)
          r.status->note = got->note;
        else if (!(r.status->note && r.status->note->starts_with("no lines from")))
          r.status->note.reset();
        ++r.status->polls;
      }
      logged.reset();
      for (const FiredGroup& g : ingest(groups, r.rule, got->lines, now)) {
        if (!admit()) {
          logs::warn("automations", "the log trigger of " + r.automation_id +
                                        " fired more often than the log triggers' limit a minute; this fire is "
                                        "passed over");
          continue;
        }
        r.engine->queue_start(trigger_sources::SourceRequest{r.automation_id, "log", "key:" + event_key(g, r.spec),
                                                             match_payload(g, r.spec, r.project), std::nullopt});
        std::lock_guard lk(*r.status_mu);
        r.status->last_match_ms = clock::now_unix_ms();
      }
    }
    const auto until = std::chrono::steady_clock::now() + r.interval;
    while (!r.stop->load()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) break;
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
          std::min<std::chrono::steady_clock::duration>(left, r.tick), std::chrono::milliseconds(1)));
    }
  }
}

class Source final : public trigger_sources::TriggerSource {
 public:
  std::string name() const override { return "log"; }
  std::uint32_t fire_limit() const override { return kLogFiresPerMinute; }

  Status start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) override {
    const json::Value* t = a.document ? a.document->find("trigger") : nullptr;
    if (!t || text_or(t->find("kind")) != "log") return fail("this is not a log trigger");
    auto rule = compile(*t);
    if (!rule) return std::unexpected(rule.error());
    Reader r;
    r.automation_id = a.id;
    r.spec = spec_of(*t);
    r.project = a.project;
    r.rule = std::move(*rule);
    r.engine = engine;
    EngineSettings settings;
    {
      std::lock_guard lk(g_pace_mu);
      settings.ordinary = g_interval;
      settings.worker = g_worker_interval;
      settings.tick = g_tick;
    }
    auto resolved = resolve_source(a.project, r.spec, engine_store(engine), settings, r.rule.min_level);
    if (!resolved) return std::unexpected(resolved.error());
    r.read = std::move(resolved->read);
    r.interval = resolved->interval;
    r.tick = settings.tick;
    return launch(a, std::move(r));
  }

  Status launch(const automations::AutomationEntry& a, Reader r) {
    {
      std::lock_guard lk(mu_);
      if (auto it = readers_.find(a.id); it != readers_.end()) it->second.stop->store(true);
      readers_[a.id] = Held{r.stop, r.status_mu, r.status};
    }
    try {
      runtime_threads::start_thread("automation-logs-" + a.id,
                                    [r = std::move(r)]() mutable { reader_loop(std::move(r)); });
    } catch (const std::exception& e) {
      std::lock_guard lk(mu_);
      readers_.erase(a.id);
      return fail(std::string("could not start the log watcher: ") + e.what());
    }
    return {};
  }

  void stop(const automations::AutomationEntry& a) override {
    std::lock_guard lk(mu_);
    if (auto it = readers_.find(a.id); it != readers_.end()) {
      it->second.stop->store(true);
      readers_.erase(it);
    }
  }

  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& a) override {
    Held h;
    {
      std::lock_guard lk(mu_);
      auto it = readers_.find(a.id);
      if (it == readers_.end()) return std::nullopt;
      h = it->second;
    }
    std::lock_guard lk(*h.status_mu);
    // A note alone (the file is gone, it was cut) is shown but is no failure.
    trigger_sources::SourceHealth out =
        trigger_sources::health_of_messages(h.status->last_match_ms, h.status->last_error, h.status->note);
    out.ok = !h.status->last_error;
    return out;
  }

 private:
  struct Held {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::mutex> status_mu;
    std::shared_ptr<ReaderStatus> status;
  };
  std::mutex mu_;
  std::map<std::string, Held, std::less<>> readers_;
};

// The document check of a log trigger, at its fields.
std::vector<automations::TriggerProblem> check(const std::any& settings) {
  std::vector<automations::TriggerProblem> out;
  const json::Value* t = std::any_cast<json::Value>(&settings);
  if (!t) return out;
  const json::Value* src = t->find("source");
  const std::string type = src && src->is_object() ? text_or(src->find("type")) : std::string();
  if (type == "file") {
    const std::string p = text_or(src->find("path"));
    bool plain = !p.empty() && p[0] != '/' && p.find('\\') == std::string::npos &&
                 !(p.size() >= 2 && p[1] == ':');
    for (const auto& part : fs::path(p))
      if (part == "..") plain = false;
    if (!plain) out.push_back({"trigger.source.path", "a file source needs a path inside the project"});
  } else if (type == "service" || type == "deploy-target" || type == "worker") {
    if (text_or(src->find("id")).empty()) out.push_back({"trigger.source.id", "a " + type + " source needs its id"});
  } else if (type != "rez-log") {
    out.push_back({"trigger.source",
                   "a log source is {\"type\": \"rez-log\"}, a \"service\", \"deploy-target\" or \"worker\" source "
                   "with its id, or a \"file\" source with its path"});
  }
  if (const json::Value* l = t->find("level")) {
    const std::string w = text_or(l);
    if (w != "debug" && w != "info" && w != "warn" && w != "error")
      out.push_back({"trigger.level", "one of debug, info, warn, error"});
  }
  if (const json::Value* m = t->find("match")) {
    if (!m->is_string())
      out.push_back({"trigger.match", "not a regular expression: a text"});
    else if (auto re = compile_match(m->as_string()); !re)
      out.push_back({"trigger.match", "not a regular expression: " + re.error().message});
  }
  if (const json::Value* th = t->find("threshold")) {
    std::uint64_t n = 0;
    const json::Value* c = th->find("count");
    if (!c || !c->get_u64(n) || n < 1 || n > 1000) out.push_back({"trigger.threshold.count", "from 1 to 1000"});
    const json::Value* w = th->find("windowSec");
    if (!w || !w->get_u64(n) || n < 1 || n > 86400)
      out.push_back({"trigger.threshold.windowSec", "from 1 to 86400"});
  }
  return out;
}

}  // namespace

json::Value match_payload(const FiredGroup& g, const SourceSpec& s, const std::optional<std::string>& project) {
  std::vector<std::string> evidence = g.samples;
  bool truncated = g.truncated;
  auto build = [&] {
    json::Array ev;
    for (const auto& e : evidence) ev.push_back(json::Value(e));
    json::Object o;
    o.push_back("source", json::Object{{"type", s.type},
                                       {"id", s.id ? json::Value(*s.id) : json::Value()},
                                       {"path", s.path ? json::Value(*s.path) : json::Value()}});
    o.push_back("level", std::string(level_name(g.level)));
    o.push_back("fingerprint", g.fingerprint);
    o.push_back("pattern", g.pattern);
    o.push_back("firstAt", time::rfc3339_ms_from_unix_ms(g.first_seen));
    o.push_back("lastAt", time::rfc3339_ms_from_unix_ms(g.last_seen));
    o.push_back("count", g.count);
    o.push_back("evidence", std::move(ev));
    o.push_back("evidenceCount", static_cast<std::uint64_t>(evidence.size()));
    o.push_back("evidenceTruncated", truncated);
    o.push_back("project", project ? json::Value(*project) : json::Value());
    return json::Value(std::move(o));
  };
  json::Value out = build();
  bool cut = false;
  while (json::write(out).size() > kPayloadBytes) {
    truncated = true;
    if (!cut) {
      for (auto& e : evidence) e = std::string(lines::cut_bytes(e, 300));
      cut = true;
    } else if (!evidence.empty()) {
      evidence.pop_back();
    } else {
      break;
    }
    out = build();
  }
  return out;
}

std::string event_key(const FiredGroup& g, const SourceSpec& s) {
  return "log:" + g.fingerprint + ":" + std::to_string(g.first_seen) + ":" + s.type + ":" +
         (s.id ? *s.id : s.path ? *s.path : std::string());
}

void set_pacing(std::chrono::milliseconds interval, std::chrono::milliseconds tick) {
  std::lock_guard lk(g_pace_mu);
  g_interval = interval;
  g_worker_interval = interval;
  g_tick = tick;
}

void register_kind() {
  trigger_sources::register_source(std::make_shared<Source>());
  automations::register_trigger_check("log", &check);
}

}  // namespace rez::log_trigger
