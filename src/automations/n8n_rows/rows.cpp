#include "automations/n8n_rows/rows.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "automations/n8n/connect.hpp"
#include "automations/n8n/executions.hpp"
#include "automations/n8n/workflows.hpp"
#include "base/random/random.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::n8n_rows {

namespace {

std::mutex g_secret_mu;

json::Value run_status(const json::Value& e) {
  const auto* s = e.find("status");
  const std::string st = s && s->is_string() ? s->as_string() : std::string();
  if (st == "success") return "succeeded";
  if (st == "error" || st == "crashed") return "failed";
  if (st == "canceled") return "cancelled";
  if (st == "waiting") return "waiting";
  return "running";
}

}  // namespace

bool is_valid_id(std::string_view id) { return n8n::is_valid_id(id); }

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

std::string trigger_words(const json::Value& t) {
  const auto* kind = t.find("kind");
  const auto* detail = t.find("detail");
  std::string out = kind && kind->is_string() ? kind->as_string() : "other";
  if (detail && detail->is_string()) out += " " + detail->as_string();
  return out;
}

n8n::N8nResult<json::Value> rows(const n8n::N8nSecrets& secrets) {
  const bool secret = secrets.entry_ids().contains(std::string(kSecretEntry));
  const std::string base = n8n::base_url();
  auto answer = [&](json::Array rows, std::string_view state, std::string message, bool installed = true) {
    return json::Value(json::Object{{"rows", std::move(rows)},
                                    {"connection", status_json_full(state, message, nullptr, installed, secret)}});
  };
  if (!n8n::health()) {
    if (n8n::managed() && !n8n::cli_present())
      return answer({}, "not-installed", "n8n is not installed on this machine. Install it from Settings ▸ Automations.",
                    false);
    return answer({}, "stopped", "n8n is not answering at " + base + ": start it from Settings ▸ Automations.");
  }
  auto all = n8n::workflows_with_executions(secrets);
  if (!all) {
    if (all.error().kind == n8n::N8nError::Kind::NotConnected) {
      const bool held = secrets.get("api_key").has_value();
      return held ? answer({}, "needs-credentials", all.error().message)
                  : answer({}, "not-connected",
                           "n8n answers at " + base + ", but REZ is not connected to it yet: press Connect in Settings ▸ Automations.");
    }
    if (all.error().kind == n8n::N8nError::Kind::Unreachable)
      return answer({}, "stopped", all.error().message);
    // The workflow list is n8n's own: a 404 there means the address is not n8n's API.
    if (all.error().kind == n8n::N8nError::Kind::BadStatus && all.error().status == 404) all.error().status = 502;
    return n8n_fail(std::move(all.error()));
  }
  json::Array out;
  for (std::size_t i = 0; i < all->workflows.size(); ++i) {
    const json::Value& w = all->workflows[i];
    if (!n8n::is_listed(w)) continue;
    const auto id = n8n::field_text(w, "id");
    if (!id || !is_valid_id(*id)) continue;
    const auto* name = w.find("name");
    const auto* active = w.find("active");
    const bool on = active && active->is_bool() && active->as_bool();
    json::Array words;
    for (const auto& t : n8n::triggers_of(all->base, w)) words.emplace_back(trigger_words(t));
    const json::Array& ex = all->executions[i];
    json::Object row;
    row.push_back("id", *id);
    row.push_back("name", name && name->is_string() ? *name : json::Value(*id));
    row.push_back("active", on);
    row.push_back("state", on ? "active" : "inactive");
    row.push_back("triggers", std::move(words));
    row.push_back("lastExecution", ex.empty() ? json::Value() : n8n::execution_summary(ex.front()));
    row.push_back("url", all->base + "/workflow/" + *id);
    out.emplace_back(std::move(row));
  }
  return answer(std::move(out), "connected", "connected to n8n at " + base);
}

n8n::N8nResult<json::Value> executions(const n8n::N8nSecrets& secrets, std::string_view workflow_id,
                                       std::optional<std::uint64_t> limit, const std::optional<std::string>& cursor,
                                       const std::optional<std::string>& status) {
  auto client = n8n::api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  const std::uint64_t n = std::clamp<std::uint64_t>(limit.value_or(20), 1, 250);
  std::string path = "/executions?includeData=false&workflowId=" + std::string(workflow_id) + "&limit=" + std::to_string(n);
  if (status) {
    static constexpr std::string_view kStatuses[] = {"error", "success", "waiting", "running", "canceled", "crashed", "new"};
    if (std::find(std::begin(kStatuses), std::end(kStatuses), *status) == std::end(kStatuses))
      return n8n_fail(n8n::N8nError::invalid("'" + *status + "' is not an execution status"));
    path += "&status=" + *status;
  }
  if (cursor) {
    if (!is_valid_id(*cursor)) return n8n_fail(n8n::N8nError::invalid("'" + *cursor + "' is not an n8n cursor"));
    path += "&cursor=" + *cursor;
  }
  auto got = n8n::public_request(*client, "GET", path);
  if (!got) return n8n_fail(std::move(got.error()));
  json::Array runs;
  if (const auto* data = got->find("data"); data && data->is_array()) {
    for (const auto& e : data->as_array()) {
      const auto eid = n8n::field_text(e, "id");
      if (!eid || !is_valid_id(*eid)) continue;
      const auto link = n8n::execution_link(workflow_id, *eid);
      auto copied = [&](const char* k) {
        const auto* v = e.find(k);
        return v ? *v : json::Value();
      };
      json::Object run;
      run.push_back("id", *eid);
      run.push_back("status", run_status(e));
      run.push_back("mode", copied("mode"));
      run.push_back("startedAt", copied("startedAt"));
      run.push_back("finishedAt", copied("stoppedAt"));
      run.push_back("link", json::Object{{"kind", link.kind}, {"ref", link.ref}, {"label", link.label}});
      run.push_back("url", client->base + "/workflow/" + std::string(workflow_id) + "/executions/" + *eid);
      runs.emplace_back(std::move(run));
    }
  }
  json::Value next;
  if (const auto* c = got->find("nextCursor"); c && c->is_string()) next = *c;
  return json::Value(json::Object{{"runs", std::move(runs)}, {"nextCursor", next}});
}

n8n::N8nResult<json::Value> make_webhook_secret(const n8n::N8nSecrets& secrets, bool replace) {
  // Two requests never make two secrets; the n8n request inside is bounded
  // by the client's own limits (2 s to connect, 25 s in all).
  std::lock_guard lk(g_secret_mu);
  auto reply = [](bool made, json::Value credential, json::Value error) {
    return json::Value(json::Object{{"made", made},
                                    {"stored", true},
                                    {"entry", "n8n/" + std::string(kSecretEntry)},
                                    {"header", std::string(kSecretHeader)},
                                    {"credential", std::move(credential)},
                                    {"credentialError", std::move(error)}});
  };
  if (!replace && secrets.entry_ids().contains(std::string(kSecretEntry))) return reply(false, nullptr, nullptr);
  std::array<std::uint8_t, 32> bytes{};
  if (!random::random_bytes(bytes)) return n8n_fail(n8n::N8nError::invalid("the system's random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (auto b : bytes) {
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 15]);
  }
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
  json::Value cid = id ? (n8n::value_text(*id) ? json::Value(*n8n::value_text(*id)) : json::Value()) : json::Value();
  return reply(true,
               json::Object{{"id", cid},
                            {"name", name && name->is_string() ? *name : json::Value(std::string(kSecretCredential))}},
               nullptr);
}

}  // namespace rez::n8n_rows
