/*
 * Turns the JSON n8n gives for workflows into the rows of the overview. workflows_overview fetches
 * the workflows with their executions, skips the archived ones and hands each other one to
 * workflow_row, which asks triggers_of how it starts and execution_summary for its last run. A
 * missing or mistyped node list gives zero nodes and no triggers instead of failing the whole
 * overview.
 */
#include "automations/n8n/workflows.hpp"

#include "automations/n8n/executions.hpp"
#include "base/text/text.hpp"

namespace rez::n8n {

// The kind comes from the part of the type after its last dot, in lower case:
// "n8n-nodes-base.scheduleTrigger" becomes "scheduletrigger" and so "schedule". A type without a
// dot is used whole.
std::optional<json::Value> trigger_of(std::string_view base, const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const auto* type = node.find("type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->as_string();
  const auto dot = t.rfind('.');
  const std::string key = dot == std::string::npos ? t : t.substr(dot + 1);
  const std::string lower = text::ascii_lower(key);
  const json::Value* params = node.find("parameters");
  const auto* name = node.find("name");
  json::Value label = name && name->is_string() ? *name : json::Value(key);
  std::string kind;
  json::Value detail;
  if (lower == "webhook") {
    kind = "webhook";
    // The path parameter wins when it is a non-empty text, then webhookId; with neither, the node
    // still counts as a trigger and its detail stays null.
    std::optional<std::string> path;
    if (const auto* p = params ? params->find("path") : nullptr; p && p->is_string() && !p->as_string().empty())
      path = p->as_string();
    else if (const auto* w = node.find("webhookId"); w && w->is_string())
      path = w->as_string();
    if (path) {
      const auto* m = params ? params->find("httpMethod") : nullptr;
      std::string_view trimmed = *path;
      while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
      // The outer slashes are gone by now, so the path "/orders/" on a node without a method gives
      // "GET ", the base and "/webhook/orders".
      detail = (m && m->is_string() ? m->as_string() : std::string("GET")) + " " + std::string(base) + "/webhook/" +
               std::string(trimmed);
    }
  } else if (lower == "cron" || lower == "interval" || lower == "scheduletrigger") {
    kind = "schedule";
  } else if (lower == "formtrigger") {
    kind = "form";
  } else if (lower == "chattrigger") {
    kind = "chat";
  } else if (lower == "errortrigger") {
    kind = "error";
  } else if (lower == "manualtrigger") {
    kind = "manual";
  } else if (lower == "emailreadimap") {
    kind = "email";
  } else if (lower.size() > 6 && lower.ends_with("trigger")) {
    // This branch must stay after the named ones, since "formtrigger" ends in "trigger" too. The
    // detail keeps the type's own spelling, such as "githubTrigger".
    kind = "other";
    detail = key;
  } else {
    return std::nullopt;
  }
  return json::Value(json::Object{{"kind", kind}, {"node", label}, {"detail", detail}});
}

json::Array triggers_of(std::string_view base, const json::Value& workflow) {
  json::Array out;
  if (const auto* nodes = workflow.find("nodes"); nodes && nodes->is_array())
    for (const auto& n : nodes->as_array())
      if (auto t = trigger_of(base, n)) out.push_back(std::move(*t));
  return out;
}

bool is_listed(const json::Value& workflow) {
  const auto* a = workflow.find("isArchived");
  return !(a && a->is_bool() && a->as_bool());
}

std::optional<std::pair<std::string, std::string>> id_and_name(const json::Value& workflow) {
  const auto* id = workflow.find("id");
  const auto* name = workflow.find("name");
  if (!id || !id->is_string() || !name || !name->is_string()) return std::nullopt;
  return std::make_pair(id->as_string(), name->as_string());
}

json::Value execution_summary(const json::Value& e) {
  json::Object out;
  for (const char* k : {"id", "status", "mode", "startedAt", "stoppedAt"}) {
    // The five keys are written even when e is not an object, so a reader finds null rather than a
    // missing key.
    const auto* v = e.is_object() ? e.find(k) : nullptr;
    out.push_back(k, v ? *v : json::Value());
  }
  return json::Value(std::move(out));
}

json::Value workflow_row(std::string_view base, const json::Value& w, const json::Array& executions) {
  auto copied = [&](const char* k) {
    const auto* v = w.find(k);
    return v ? *v : json::Value();
  };
  const auto* active = w.find("active");
  const auto* nodes = w.find("nodes");
  json::Array tags;
  if (const auto* t = w.find("tags"); t && t->is_array())
    for (const auto& tag : t->as_array()) {
      // A tag may be a plain text or an object with a name; any other shape is left out.
      if (tag.is_string())
        tags.push_back(tag);
      else if (const auto* n = tag.find("name"); n && n->is_string())
        tags.push_back(*n);
    }
  const auto id = field_text(w, "id").value_or("");
  json::Object row;
  row.push_back("id", id);
  row.push_back("name", copied("name"));
  row.push_back("active", active && active->is_bool() && active->as_bool());
  row.push_back("tags", std::move(tags));
  row.push_back("createdAt", copied("createdAt"));
  row.push_back("updatedAt", copied("updatedAt"));
  row.push_back("nodeCount", nodes && nodes->is_array() ? nodes->as_array().size() : 0u);
  row.push_back("triggers", triggers_of(base, w));
  // The first execution is taken as the newest, so the caller must pass them newest first.
  row.push_back("lastRun", executions.empty() ? json::Value() : execution_summary(executions.front()));
  row.push_back("url", std::string(base) + "/workflow/" + id);
  return json::Value(std::move(row));
}

N8nResult<json::Value> workflows_overview(const N8nSecrets& secrets) {
  auto all = workflows_with_executions(secrets);
  if (!all) return n8n_fail(std::move(all.error()));
  json::Array rows;
  // Workflows and executions are matched by index, so archived workflows are skipped here rather
  // than erased beforehand, which would shift one list against the other.
  for (std::size_t i = 0; i < all->workflows.size(); ++i)
    if (is_listed(all->workflows[i])) rows.push_back(workflow_row(all->base, all->workflows[i], all->executions[i]));
  return json::Value(json::Object{{"base", all->base}, {"workflows", std::move(rows)}});
}

}  // namespace rez::n8n
