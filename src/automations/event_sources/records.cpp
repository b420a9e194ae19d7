/*
 * Turns deployment states and pipeline runs into the common event form, with an id, the names an
 * entity can match, the project and a JSON payload. The id ends in the status, so a record that
 * changes its status becomes a new event. Deployments are converted whatever their status, while
 * pipeline runs are fetched through a client for each target and dropped unless finished. Nothing
 * is remembered between calls, so the same records give the same ids again and the caller has to
 * tell which it has seen.
 */
#include "automations/event_sources/records.hpp"

namespace rez::event_sources {

namespace {

// An absent value becomes an explicit null, so its key stays in the payload.
json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

namespace deploy_events {

SourceEvent event_of(const DeployState& s) {
  SourceEvent e;
  // With the start time in the id, a second deployment of the same target that ends in the same
  // status is still an event of its own.
  e.id = s.project + ":" + s.target_id + ":" + s.started_at + ":" + s.status;
  e.names = {s.target_id, s.app};
  e.project = s.project;
  json::Array lines;
  for (const auto& l : s.lines) lines.push_back(json::Value(l));
  json::Object p;
  p.push_back("project", s.project);
  p.push_back("targetId", s.target_id);
  p.push_back("app", s.app);
  p.push_back("kind", s.kind);
  p.push_back("status", s.status);
  p.push_back("startedAt", s.started_at);
  p.push_back("finishedAt", text_or_null(s.finished_at));
  p.push_back("error", text_or_null(s.error));
  p.push_back("version", text_or_null(s.version));
  p.push_back("lines", std::move(lines));
  e.payload = json::Value(std::move(p));
  return e;
}

PollBatch poll(const std::vector<DeployState>& states) {
  PollBatch b;
  for (const auto& s : states) b.events.push_back(event_of(s));
  return b;
}

}  // namespace deploy_events

namespace pipeline_events {

bool is_finished(std::string_view status) {
  return status == "success" || status == "failure" || status == "cancelled" || status == "skipped";
}

bool default_match(const json::Value& payload) {
  // A payload that is no object, or whose status is missing or not a string, does not match.
  const json::Value* s = payload.is_object() ? payload.find("status") : nullptr;
  return s && s->is_string() && s->as_string() == "failure";
}

PollBatch poll(const RunsClient& client, const std::vector<WatchTarget>& targets) {
  PollBatch b;
  for (const auto& t : targets) {
    // An empty client counts as a refusal for each target and is not called.
    auto runs = client ? client(t) : Result<std::vector<PipelineRun>>(fail("no pipeline runs can be read here"));
    if (!runs) {
      b.notes.emplace_back(t.project, runs.error().message);
      continue;
    }
    for (const auto& r : *runs) {
      if (!is_finished(r.status)) continue;
      SourceEvent e;
      e.id = t.project + ":" + std::to_string(r.run_id) + ":" + r.status;
      e.names = {r.workflow};
      e.project = t.project;
      json::Object p;
      p.push_back("project", t.project);
      p.push_back("runId", r.run_id);
      p.push_back("index", r.index);
      p.push_back("workflow", r.workflow);
      p.push_back("title", r.title);
      p.push_back("event", r.event);
      p.push_back("ref", r.ref);
      p.push_back("sha", r.sha);
      p.push_back("status", r.status);
      p.push_back("url", r.url);
      p.push_back("created", r.created);
      e.payload = json::Value(std::move(p));
      b.events.push_back(std::move(e));
    }
  }
  return b;
}

}  // namespace pipeline_events

}  // namespace rez::event_sources
