/*
 * Reads executions from n8n's public API and shapes them into statuses, run outcomes, failure
 * reasons and lists. Functions given an N8nApiClient use it as it is; those given N8nSecrets
 * obtain one from api_key and pass its error on. list_executions joins the execution list with
 * workflow_names and, for its first failures, execution_error. Failure details and workflow names
 * are cached for the whole process, each behind its own mutex, and neither mutex is held while n8n
 * is being asked.
 */
#include "automations/n8n/executions.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/text/text.hpp"

namespace rez::n8n {

namespace {

// Guards g_errors. Its keys are base address, '#' and execution id, so execution 57 of one
// instance is not mistaken for 57 of another.
std::mutex g_errors_mu;
std::map<std::string, json::Value> g_errors;

// Names by workflow id for one base address at a time: asking about another address replaces the
// whole cache. `filled` tells a cache never built from one built with no names in it.
struct NameCache {
  std::string base;
  std::chrono::steady_clock::time_point built;
  bool filled = false;
  std::map<std::string, std::string> names;
};
std::mutex g_names_mu;
NameCache g_names;

// A canceled execution does not count here, so lists do not move it ahead, while execution_outcome
// does report it as failed.
bool is_failure(const json::Value& e) {
  const auto* s = e.find("status");
  return s && s->is_string() && (s->as_string() == "error" || s->as_string() == "crashed");
}

// The cache answers only for the same base address and for less than 30 seconds; the steady clock
// keeps that age right when the system time is changed. The map is returned as a copy, so callers
// read it without the lock. Two callers that both find the cache stale both ask n8n, and the later
// store wins.
std::map<std::string, std::string> workflow_names(const N8nApiClient& c) {
  {
    std::lock_guard lk(g_names_mu);
    if (g_names.filled && g_names.base == c.base && std::chrono::steady_clock::now() - g_names.built < std::chrono::seconds(30))
      return g_names.names;
  }
  std::map<std::string, std::string> names;
  if (auto all = all_workflows(c)) {
    for (const auto& w : *all) {
      const auto* id = w.find("id");
      const auto* name = w.find("name");
      if (id && id->is_string() && name && name->is_string()) names[id->as_string()] = name->as_string();
    }
  }
  std::lock_guard lk(g_names_mu);
  g_names = NameCache{c.base, std::chrono::steady_clock::now(), true, names};
  return names;
}

}  // namespace

// The number 42 and the text "42" both give "42", so ids can be compared whichever way the JSON
// carries them.
std::optional<std::string> value_text(const json::Value& v) {
  std::string out;
  std::int64_t i = 0;
  if (v.is_string())
    out = v.as_string();
  else if (v.is_integer() && v.get_i64(i))
    out = std::to_string(i);
  else
    return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

// Does not go through value_text, which would turn a member that is present but empty into none.
std::optional<std::string> field_text(const json::Value& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  const auto* v = o.find(key);
  if (!v) return std::nullopt;
  std::int64_t i = 0;
  if (v->is_string()) return v->as_string();
  if (v->is_integer() && v->get_i64(i)) return std::to_string(i);
  return std::nullopt;
}

bool is_final_status(std::string_view s) { return s == "success" || s == "error" || s == "crashed" || s == "canceled"; }

N8nResult<std::string> execution_status(const N8nApiClient& c, std::string_view execution_id) {
  auto got = public_request(c, "GET", "/executions/" + std::string(execution_id) + "?includeData=false");
  if (!got) return n8n_fail(std::move(got.error()));
  // An empty status text counts as no status and falls through to `finished`. Only a true
  // `finished` says anything: with false or nothing the result is the empty text, which is not an
  // error.
  if (const auto* s = got->find("status"); s && s->is_string() && !s->as_string().empty()) return s->as_string();
  if (const auto* f = got->find("finished"); f && f->is_bool() && f->as_bool()) return std::string("success");
  return std::string();
}

N8nResult<std::vector<std::string>> recent_execution_ids(const N8nApiClient& c, std::string_view workflow_id) {
  auto got = public_request(c, "GET", "/executions?workflowId=" + std::string(workflow_id) + "&limit=10&includeData=false");
  if (!got) return n8n_fail(std::move(got.error()));
  std::vector<std::string> ids;
  const auto* data = got->find("data");
  if (!data || !data->is_array()) return ids;
  for (const auto& e : data->as_array()) {
    if (!e.is_object()) continue;
    // An entry that names another workflow is dropped even though the query already asked for one
    // workflow; an entry without a readable workflowId is kept.
    if (const auto* w = e.find("workflowId")) {
      auto wt = value_text(*w);
      if (wt && *wt != workflow_id) continue;
    }
    const auto* id = e.find("id");
    auto it = id ? value_text(*id) : std::nullopt;
    // These ids are later put into request paths, so one that fails is_valid_id is left out.
    if (it && is_valid_id(*it)) ids.push_back(*it);
  }
  return ids;
}

RunLink execution_link(std::string_view workflow_id, std::string_view execution_id) {
  return RunLink{"n8n-execution", std::string(workflow_id) + "/" + std::string(execution_id),
                 "n8n execution " + std::string(execution_id)};
}

// Expects a final status: anything other than "success", "canceled" or "crashed" is worded as
// "failed", and that would include "running". Success returns early without a request; the other
// outcomes ask n8n once more for the details.
ExecutionDone execution_outcome(const N8nApiClient& c, std::string_view workflow_id, std::string_view execution_id,
                                std::string_view status) {
  ExecutionDone d;
  d.links.push_back(execution_link(workflow_id, execution_id));
  if (status == "success") {
    d.summary = summary_line("n8n execution " + std::string(execution_id) + " succeeded", 2000);
    return d;
  }
  std::optional<std::string> node, error;
  // The details are optional. When the request fails or a member is missing, the outcome is still
  // a failure, only without the node or the error text.
  if (auto got = public_request(c, "GET", "/executions/" + std::string(execution_id) + "?includeData=true")) {
    if (const auto* rd = at_pointer(*got, "/data/resultData"); rd && rd->is_object()) {
      if (const auto* n = rd->find("lastNodeExecuted"); n && n->is_string()) node = n->as_string();
      if (const auto* m = at_pointer(*rd, "/error/message"); m && m->is_string()) error = m->as_string();
    }
  }
  const std::string word = status == "canceled" ? "was cancelled" : status == "crashed" ? "crashed" : "failed";
  std::string summary = "n8n execution " + std::string(execution_id) + " " + word;
  // Gives, for example, "n8n execution 57 failed at node 'Fetch': timeout". Node and error are cut
  // separately, so a long node name cannot push the error out of the summary; the evidence lines
  // keep more of both.
  if (node) summary += " at node '" + summary_line(*node, 80) + "'";
  if (error) summary += ": " + summary_line(*error, 300);
  if (node) d.evidence.push_back("node: " + summary_line(*node, 200));
  if (error) d.evidence.push_back("error: " + summary_line(*error, 500));
  d.summary = summary_line(summary, 2000);
  d.failed = true;
  return d;
}

// Splits at the first slash: "12/345" gives "12" and "345". Text without a slash gives none.
std::optional<std::pair<std::string, std::string>> split_run_ref(std::string_view ref) {
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string w(ref.substr(0, slash)), e(ref.substr(slash + 1));
  if (!is_valid_id(w) || !is_valid_id(e)) return std::nullopt;
  return std::make_pair(std::move(w), std::move(e));
}

// A failed request returns none and stores nothing, so the next call asks again. An answer without
// a message or node is still a value, and it is cached.
std::optional<json::Value> execution_error(const N8nApiClient& c, std::string_view execution_id) {
  // Must be built the same way for lookup and store, as both use this one string.
  const std::string key = c.base + "#" + std::string(execution_id);
  {
    std::lock_guard lk(g_errors_mu);
    if (auto it = g_errors.find(key); it != g_errors.end()) return it->second;
  }
  auto got = public_request(c, "GET", "/executions/" + std::string(execution_id) + "?includeData=true");
  if (!got) return std::nullopt;
  json::Value message, node;
  if (const auto* rd = at_pointer(*got, "/data/resultData")) {
    if (const auto* m = at_pointer(*rd, "/error/message"); m && m->is_string()) message = *m;
    if (const auto* n = rd->find("lastNodeExecuted"); n && n->is_string()) node = *n;
  }
  json::Value value(json::Object{{"message", message}, {"node", node}});
  std::lock_guard lk(g_errors_mu);
  // The map is emptied as a whole when it holds 300 entries, before the new one goes in, so it
  // never grows past 300 and needs no record of age.
  if (g_errors.size() >= 300) g_errors.clear();
  g_errors[key] = value;
  return value;
}

N8nResult<json::Value> list_executions(const N8nSecrets& secrets, const std::optional<std::string>& status,
                                       const std::optional<std::string>& workflow_id, std::uint64_t limit) {
  auto client = api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  // 0 becomes 1 and 1000 becomes 250.
  limit = std::clamp<std::uint64_t>(limit, 1, 250);
  std::string path = "/executions?includeData=false&limit=" + std::to_string(limit);
  if (status) {
    // The status goes into the query string unescaped, so only these fixed words may reach it;
    // anything else is refused before a request is sent.
    static constexpr std::string_view kStatuses[] = {"error", "success", "waiting", "running", "canceled", "crashed", "new"};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), *status) == std::end(kStatuses))
      return n8n_fail(N8nError::invalid("'" + *status + "' is not an execution status"));
    path += "&status=" + *status;
  }
  if (workflow_id) {
    // The id is placed in the query unescaped too, so it has to pass check_id first.
    if (auto ok = check_id(*workflow_id); !ok) return n8n_fail(std::move(ok.error()));
    path += "&workflowId=" + *workflow_id;
  }
  auto got = public_request(*client, "GET", path);
  if (!got) return n8n_fail(std::move(got.error()));
  json::Array executions;
  if (const auto* data = got->find("data"); data && data->is_array()) executions = data->as_array();
  const auto names = workflow_names(*client);
  // The stable form keeps n8n's order inside both groups: success 9, error 8, success 7, crashed 6
  // becomes 8, 6, 9, 7. The loop below relies on failures being in front, so the ones it explains
  // are the first rows.
  std::stable_partition(executions.begin(), executions.end(), is_failure);
  json::Array rows;
  int explained = 0;
  for (const auto& e : executions) {
    // A member n8n left out still appears in the row, with a default value, so each row has the
    // same keys.
    auto copied = [&](std::string_view k) -> json::Value {
      const auto* v = e.find(k);
      return v ? *v : json::Value();
    };
    const auto* w = e.find("workflowId");
    const std::string wid = w && w->is_string() ? w->as_string() : std::string();
    json::Value name;
    if (auto it = names.find(wid); it != names.end()) name = it->second;
    json::Object row{{"id", copied("id")},         {"status", copied("status")},       {"mode", copied("mode")},
                     {"startedAt", copied("startedAt")}, {"stoppedAt", copied("stoppedAt")}, {"workflowId", wid},
                     {"workflowName", name}};
    // Each explanation may cost a request of its own, so the count stops at ten. It rises before
    // the id is read, so a failure without a usable id uses up a place as well.
    if (is_failure(e) && explained < 10) {
      ++explained;
      const auto* id = e.find("id");
      if (auto idt = id ? value_text(*id) : std::nullopt)
        if (auto why = execution_error(*client, *idt)) row.push_back("error", std::move(*why));
    }
    rows.emplace_back(std::move(row));
  }
  return json::Value(json::Object{{"executions", std::move(rows)}});
}

// The id becomes part of the path, so it is checked before anything else. The returned `active` is
// what n8n reports, or the requested value when the answer has no boolean there.
N8nResult<json::Value> set_workflow_active(const N8nSecrets& secrets, std::string_view workflow_id, bool active) {
  if (auto ok = check_id(workflow_id); !ok) return n8n_fail(std::move(ok.error()));
  auto client = api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  auto got = public_request(*client, "POST",
                            "/workflows/" + std::string(workflow_id) + (active ? "/activate" : "/deactivate"));
  if (!got) return n8n_fail(std::move(got.error()));
  const auto* a = got->find("active");
  return json::Value(json::Object{{"id", std::string(workflow_id)}, {"active", a && a->is_bool() ? a->as_bool() : active}});
}

N8nResult<WorkflowsWithExecutions> workflows_with_executions(const N8nSecrets& secrets) {
  auto client = api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  auto all = all_workflows(*client);
  if (!all) return n8n_fail(std::move(all.error()));
  WorkflowsWithExecutions out;
  out.base = client->base;
  out.workflows = std::move(*all);
  // One list per workflow, empty ones included: executions[i] belongs to workflows[i], so neither
  // array may be reordered alone.
  out.executions.resize(out.workflows.size());
  std::map<std::string, std::size_t> index;
  // Maps an id to its position in `workflows`. emplace keeps the first position if an id appears
  // twice.
  for (std::size_t i = 0; i < out.workflows.size(); ++i)
    if (const auto* id = out.workflows[i].find("id"); id && id->is_string()) index.emplace(id->as_string(), i);
  if (auto got = public_request(*client, "GET", "/executions?includeData=false&limit=250")) {
    if (const auto* data = got->find("data"); data && data->is_array())
      for (const auto& e : data->as_array()) {
        const auto* w = e.find("workflowId");
        if (!w || !w->is_string()) continue;
        // Executions of a workflow that is not in the list are dropped.
        if (auto it = index.find(w->as_string()); it != index.end()) out.executions[it->second].push_back(e);
      }
  }
  return out;
}

// The first lock is released before the second is taken, so the two mutexes are never held
// together here.
void forget_execution_caches() {
  {
    std::lock_guard lk(g_errors_mu);
    g_errors.clear();
  }
  std::lock_guard lk(g_names_mu);
  g_names = NameCache{};
}

}  // namespace rez::n8n
