/*
 * Turns n8n's workflows and executions into JSON for a view and makes the secret n8n's webhooks
 * check. rows() first settles whether n8n can be reached with the stored key, and reports most
 * trouble there as a connection state beside an empty list; only then does it build one row per
 * listed workflow from trigger_in_words and last_execution. executions() fetches one page for one
 * workflow and reshapes it, asking n8n again for the cause of a failure. make_webhook_secret()
 * files the secret in the vault first and offers it to n8n second, under the file's one lock.
 */
#include "automations/n8n_rows/rows.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "automations/n8n/connect.hpp"
#include "automations/n8n/executions.hpp"
#include "automations/n8n/workflows.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::n8n_rows {

namespace {

// Held through the whole of make_webhook_secret, so the look for an existing entry and the put
// after it act as one step. It orders callers within this process only.
std::mutex g_secret_mu;

// Maps n8n's status to the run's own word. A missing, non-string or unlisted status, "new" among
// them, reads as "running", so a new final status in n8n needs a line here. Note the spelling:
// "canceled" comes in, "cancelled" goes out.
json::Value run_status(const json::Value& e) {
  const auto* s = e.find("status");
  const std::string st = s && s->is_string() ? s->as_string() : std::string();
  if (st == "success") return "succeeded";
  if (st == "error" || st == "crashed") return "failed";
  if (st == "canceled") return "cancelled";
  if (st == "waiting") return "waiting";
  return "running";
}

// Must name the same statuses that run_status turns into "failed": executions() sorts and looks up
// causes by this test but labels the run by the other.
bool failed(const json::Value& e) {
  const auto* s = e.find("status");
  return s && s->is_string() && (s->as_string() == "error" || s->as_string() == "crashed");
}

// {id, status, startedAt, stoppedAt, node, error}: a failure with n8n's
// node and message.
json::Value last_execution(const n8n::N8nApiClient& c, const json::Value& e) {
  // A missing key becomes null, so the object has the same six keys whatever n8n left out.
  auto copied = [&](const char* k) {
    const auto* v = e.find(k);
    return v ? *v : json::Value();
  };
  json::Value node, error;
  // The cause is looked up only for a failed execution with a readable id. When the lookup gives
  // nothing, node and error stay null and the rest is still returned.
  if (failed(e))
    if (auto id = n8n::field_text(e, "id"))
      if (auto why = n8n::execution_error(c, *id)) {
        // Both members are dereferenced unchecked: whenever execution_error returns a value, it
        // has to carry "node" and "message", even if they are null.
        node = *why->find("node");
        error = *why->find("message");
      }
  return json::Value(json::Object{{"id", copied("id")},
                                  {"status", copied("status")},
                                  {"startedAt", copied("startedAt")},
                                  {"stoppedAt", copied("stoppedAt")},
                                  {"node", node},
                                  {"error", error}});
}

}  // namespace

bool is_valid_id(std::string_view id) { return n8n::is_valid_id(id); }

std::string evidence_lines(std::string_view evidence) { return n8n::summary_line(evidence, 500); }

// Base and managed are read from n8n's settings at the time of the call, while the rest is the
// caller's. The webhook secret appears only as a yes or no.
json::Value status_json_full(std::string_view state, std::string_view message, const json::Value& version,
                             bool installed, bool webhook_secret) {
  return json::Value(json::Object{{"state", std::string(state)},
                                  {"message", std::string(message)},
                                  {"version", version},
                                  {"base", n8n::base_url()},
                                  {"managed", n8n::managed()},
                                  {"installed", installed},
                                  {"webhookSecret", webhook_secret}});
}

// trigger_of decides whether the node is a trigger and of which kind. Only webhook and schedule
// get their words built here; any other kind keeps the detail trigger_of gave, which may be null,
// as for a manual trigger.
json::Value trigger_in_words(std::string_view base, const json::Value& node) {
  auto t = n8n::trigger_of(base, node);
  if (!t) return nullptr;
  const std::string kind = t->find("kind")->as_string();
  const json::Value* params = node.find("parameters");
  json::Value detail;
  if (kind == "webhook") {
    const auto* m = params ? params->find("httpMethod") : nullptr;
    std::string path;
    // webhookId stands in only when "path" is absent or not a string. A path that is empty, or
    // only slashes, does not fall back and leaves detail null.
    if (const auto* p = params ? params->find("path") : nullptr; p && p->is_string()) path = p->as_string();
    else if (const auto* w = node.find("webhookId"); w && w->is_string()) path = w->as_string();
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // With the slashes trimmed, method POST and path "/lead/" give "POST /lead". A node without a
    // method reads as GET.
    if (!path.empty()) detail = (m && m->is_string() ? m->as_string() : std::string("GET")) + " /" + path;
  } else if (kind == "schedule") {
    // Only the first interval of the rule is put in words, and a rule without one leaves detail
    // null. An expression wins over the other fields.
    const json::Value* first = n8n::at_pointer(node, "/parameters/rule/interval/0");
    if (const auto* e = first ? first->find("expression") : nullptr; e && e->is_string()) {
      detail = "cron " + e->as_string();
    } else if (first) {
      const auto* field = first->find("field");
      const auto* hour = first->find("triggerAtHour");
      std::int64_t h = 0;
      // A missing field counts as "days", so {"triggerAtHour": 8} alone reads "every day at
      // 08:00". Otherwise the unit names the key that holds the count: "hours" looks up
      // "hoursInterval", and 2 there gives "every 2 hours".
      const std::string unit = field && field->is_string() ? field->as_string() : "days";
      if (unit == "days" && hour && hour->get_i64(h) && h >= 0 && h < 24)
        detail = std::string("every day at ") + (h < 10 ? "0" : "") + std::to_string(h) + ":00";
      else if (const auto* every = first->find(unit + "Interval"); every && every->is_integer())
        detail = "every " + json::write(*every) + " " + unit;
      else
        detail = "every " + std::string(unit == "days" ? "day" : unit);
    }
  } else {
    detail = *t->find("detail");
  }
  return json::Value(json::Object{{"kind", kind}, {"detail", detail}});
}

n8n::N8nResult<json::Value> rows(const n8n::N8nSecrets& secrets) {
  const bool secret = secrets.entry_ids().contains(std::string(kSecretEntry));
  const std::string base = n8n::base_url();
  // Wraps each outcome in the same {rows, connection} shape. The version is null in all of them,
  // and installed is true unless away() says otherwise.
  auto answer = [&](json::Array rows, std::string_view state, std::string message, bool installed = true) {
    return json::Value(json::Object{{"rows", std::move(rows)},
                                    {"connection", status_json_full(state, message, nullptr, installed, secret)}});
  };
  // Picks the reason n8n does not answer. "not-installed" needs both that REZ manages n8n and that
  // its command is absent; an n8n run elsewhere can only be "stopped".
  auto away = [&] {
    if (n8n::managed() && !n8n::cli_present())
      return answer({}, "not-installed", "n8n is not installed on this machine. Install it from Settings ▸ Automations.",
                    false);
    return answer({}, "stopped", "n8n is not answering at " + base + ": start it from Settings ▸ Automations.");
  };
  // With a key the listing itself tells whether n8n answers; without one
  // only the health check can.
  auto client = n8n::api_key(secrets);
  if (!client) {
    if (!n8n::health()) return away();
    return answer({}, "not-connected",
                  "n8n answers at " + base + ", but REZ is not connected to it yet: press Connect in Settings ▸ Automations.");
  }
  auto all = n8n::workflows_with_executions(secrets);
  if (!all) {
    // A refused key and an unreachable n8n are states of the connection, so both return a value
    // with no rows. Any other kind falls through to a real error.
    if (all.error().kind == n8n::N8nError::Kind::NotConnected) return answer({}, "needs-credentials", all.error().message);
    if (all.error().kind == n8n::N8nError::Kind::Unreachable) return away();
    // The workflow list is n8n's own: a 404 there means the address is not n8n's API.
    if (all.error().kind == n8n::N8nError::Kind::BadStatus && all.error().status == 404) all.error().status = 502;
    return n8n_fail(std::move(all.error()));
  }
  json::Array out;
  // The index ties the two arrays together: executions[i] belongs to workflows[i]. Skipping a
  // workflow must therefore not shift the count.
  for (std::size_t i = 0; i < all->workflows.size(); ++i) {
    const json::Value& w = all->workflows[i];
    if (!n8n::is_listed(w)) continue;
    const auto id = n8n::field_text(w, "id");
    // The id becomes part of the row's link, so a workflow without a valid one gets no row.
    if (!id || !is_valid_id(*id)) continue;
    const auto* name = w.find("name");
    const auto* active = w.find("active");
    const bool on = active && active->is_bool() && active->as_bool();
    json::Array words;
    // Nodes that are not triggers come back null and are dropped, so the words list may be empty
    // but holds no nulls.
    if (const auto* nodes = w.find("nodes"); nodes && nodes->is_array())
      for (const auto& node : nodes->as_array())
        if (auto t = trigger_in_words(all->base, node); !t.is_null()) words.push_back(std::move(t));
    const json::Array& ex = all->executions[i];
    json::Object row;
    row.push_back("source", "n8n");
    row.push_back("id", *id);
    row.push_back("name", name && name->is_string() ? *name : json::Value(*id));
    row.push_back("active", on);
    row.push_back("triggers", std::move(words));
    row.push_back("url", all->base + "/workflow/" + *id);
    // The first entry is taken as the latest, so this relies on the executions being listed newest
    // first. A workflow that has not run gets null.
    row.push_back("lastExecution", ex.empty() ? json::Value() : last_execution(*client, ex.front()));
    out.emplace_back(std::move(row));
  }
  return answer(std::move(out), "connected", "connected to n8n at " + base);
}

n8n::N8nResult<json::Value> executions(const n8n::N8nSecrets& secrets, std::string_view workflow_id,
                                       std::optional<std::uint64_t> limit, const std::optional<std::string>& cursor,
                                       const std::optional<std::string>& status) {
  auto client = n8n::api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  // An absent limit becomes 20, 0 becomes 1 and 1000 becomes 100, so an odd limit is adjusted and
  // not refused.
  const std::uint64_t n = std::clamp<std::uint64_t>(limit.value_or(20), 1, 100);
  std::string path = "/executions?includeData=false&workflowId=" + std::string(workflow_id) + "&limit=" + std::to_string(n);
  if (status) {
    // The match is exact and by case, so "Error" is refused before any request goes out. A status
    // that passes is a plain word and can join the query without encoding.
    static constexpr std::string_view kStatuses[] = {"error", "success", "waiting", "running", "canceled", "crashed", "new"};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), *status) == std::end(kStatuses))
      return n8n_fail(n8n::N8nError::invalid("'" + *status + "' is not an execution status"));
    path += "&status=" + *status;
  }
  if (cursor) {
    // A malformed cursor likewise ends the call here, before n8n is asked.
    if (!is_valid_id(*cursor)) return n8n_fail(n8n::N8nError::invalid("'" + *cursor + "' is not an n8n cursor"));
    path += "&cursor=" + *cursor;
  }
  auto got = n8n::public_request(*client, "GET", path);
  if (!got) return n8n_fail(std::move(got.error()));
  json::Array list;
  if (const auto* data = got->find("data"); data && data->is_array()) list = data->as_array();
  // Failures move to the front while each group keeps n8n's order: success 8, error 7, error 6
  // becomes 7, 6, 8. This reorders one page only, not the whole history.
  std::stable_partition(list.begin(), list.end(), failed);
  json::Array runs;
  for (const auto& e : list) {
    const auto eid = n8n::field_text(e, "id");
    // Entries without a valid id are passed over, so a page can hold fewer runs than the limit.
    if (!eid || !is_valid_id(*eid)) continue;
    const auto link = n8n::execution_link(workflow_id, *eid);
    auto copied = [&](const char* k) {
      const auto* v = e.find(k);
      return v ? *v : json::Value();
    };
    json::Value node, error, summary;
    const auto st = n8n::field_text(e, "status").value_or("");
    if (failed(e)) {
      if (auto why = n8n::execution_error(*client, *eid)) {
        node = *why->find("node");
        error = *why->find("message");
      }
      // Grows with what is known, from "n8n execution 9 failed" to one that also names the node
      // and message. Node and message are shortened separately, so a long node name cannot crowd
      // out the message.
      std::string text = "n8n execution " + *eid + (st == "crashed" ? " crashed" : " failed");
      if (node.is_string()) text += " at node '" + n8n::summary_line(node.as_string(), 80) + "'";
      if (error.is_string()) text += ": " + n8n::summary_line(error.as_string(), 300);
      summary = n8n::summary_line(text, 2000);
    } else if (st == "success") {
      summary = "n8n execution " + *eid + " succeeded";
    } else if (st == "canceled") {
      // The remaining statuses, such as waiting and running, have no outcome to tell, and their
      // summary stays null.
      summary = "n8n execution " + *eid + " was cancelled";
    }
    json::Object run;
    run.push_back("id", *eid);
    run.push_back("status", run_status(e));
    // The raw status is kept because the mapped one loses detail: "error" and "crashed" both read
    // "failed".
    run.push_back("n8nStatus", copied("status"));
    run.push_back("mode", copied("mode"));
    run.push_back("startedAt", copied("startedAt"));
    run.push_back("endedAt", copied("stoppedAt"));
    run.push_back("summary", summary);
    run.push_back("error", error);
    run.push_back("node", node);
    run.push_back("trigger", json::Object{{"kind", "n8n"}, {"by", copied("mode")}});
    run.push_back("links", json::Array{json::Value(json::Object{{"kind", link.kind}, {"ref", link.ref}, {"label", link.label}})});
    run.push_back("url", client->base + "/workflow/" + std::string(workflow_id) + "/executions/" + *eid);
    runs.emplace_back(std::move(run));
  }
  json::Value next;
  // Stays null when n8n sends no cursor, which marks the last page.
  if (const auto* c = got->find("nextCursor"); c && c->is_string()) next = *c;
  return json::Value(json::Object{{"runs", std::move(runs)}, {"nextCursor", next}});
}

// Filing in the vault decides success. Once the secret is stored, trouble with n8n is told in
// credentialError and the call still succeeds, so the caller must read that field.
n8n::N8nResult<json::Value> make_webhook_secret(const n8n::N8nSecrets& secrets, bool replace) {
  // Two requests never make two secrets; the n8n request inside is bounded
  // by the client's own limits (2 s to connect, 25 s in all).
  std::lock_guard lk(g_secret_mu);
  // "stored" can be a fixed true because each reply is reached only with the entry in the vault:
  // it was there before, or put has just succeeded.
  auto reply = [](bool made, json::Value credential, json::Value error) {
    return json::Value(json::Object{{"made", made},
                                    {"stored", true},
                                    {"entry", "n8n/" + std::string(kSecretEntry)},
                                    {"header", std::string(kSecretHeader)},
                                    {"credential", std::move(credential)},
                                    {"credentialError", std::move(error)}});
  };
  // An existing secret is left as it is and n8n is not asked, so made is false and credential
  // null.
  if (!replace && secrets.entry_ids().contains(std::string(kSecretEntry))) return reply(false, nullptr, nullptr);
  std::array<std::uint8_t, 32> bytes{};
  if (!random::random_bytes(bytes)) return n8n_fail(n8n::N8nError::invalid("the system's random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  // Each byte gives two hex digits, high half first: 0xA7 becomes "a7". The 32 bytes make 64
  // characters.
  for (auto b : bytes) {
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 15]);
  }
  // Noted before the vault or n8n is handed the value, so no later step works with a secret that
  // is not yet noted.
  known_values::note_known_value(secret);
  if (auto put = secrets.put(kSecretEntry, secret); !put)
    return n8n_fail(n8n::N8nError::invalid("could not file the secret in the vault: " + put.error().message));
  auto client = n8n::api_key(secrets);
  if (!client) return reply(true, nullptr, n8n::summary_line(client.error().message, 300));
  json::Object body{{"name", std::string(kSecretCredential)},
                    {"type", "httpHeaderAuth"},
                    {"data", json::Object{{"name", std::string(kSecretHeader)}, {"value", secret}}}};
  auto made = n8n::public_request(*client, "POST", "/credentials", json::Value(std::move(body)));
  if (!made) return reply(true, nullptr, n8n::summary_line(made.error().message, 300));
  const auto* id = made->find("id");
  const auto* name = made->find("name");
  // The id is passed on as text when value_text can read it, and as null when it is missing or
  // unreadable.
  json::Value cid = id ? (n8n::value_text(*id) ? json::Value(*n8n::value_text(*id)) : json::Value()) : json::Value();
  return reply(true,
               json::Object{{"id", cid},
                            {"name", name && name->is_string() ? *name : json::Value(std::string(kSecretCredential))}},
               nullptr);
}

}  // namespace rez::n8n_rows
