/*
 * Builds the JSON for one connection and sorts lists of them. The label and live state are added
 * to the serialized record first, and an agent's view then has fields removed and errors masked on
 * that finished copy, so the stored connection stays as it was.
 */
#include "ssh/ssh_routes/view.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/redact.hpp"
#include "base/text/text.hpp"
#include "ssh/live/live.hpp"

namespace rez::ssh_routes {

std::string label(const ssh_store::Connection& c) {
  std::string out;
  if (!c.user.empty()) out = c.user + "@";
  out += !c.host.empty() ? c.host : c.alias.value_or("");
  if (c.port && *c.port != 22) out += ":" + std::to_string(*c.port);
  return out;
}

void mask_error(json::Value& holder) {
  if (!holder.is_object()) return;
  json::Value* e = holder.as_object().find("error");
  if (e && e->is_string()) *e = json::Value(text::redact_paths(e->as_string()));
}

json::Value view(const ssh_store::Connection& c, bool agent) {
  json::Value v = json::to_value(c);
  json::Object& o = v.as_object();
  o.push_back("label", json::Value(label(c)));
  o.push_back("live", ssh_live::shared().status_json(c.id));
  if (agent) {
    for (const char* k : {"notes", "keyPath", "secrets", "pendingKey"}) o.erase(k);
    if (json::Value* h = o.find("health")) mask_error(*h);
    if (json::Value* l = o.find("live")) mask_error(*l);
  }
  return v;
}

void order(std::vector<ssh_store::Connection>& list) {
  // Names that differ only in case, such as "Web" and "web", tie here and fall to created_at; if
  // that ties too, the stable sort keeps the incoming order.
  std::stable_sort(list.begin(), list.end(), [](const ssh_store::Connection& a, const ssh_store::Connection& b) {
    const std::string la = text::to_lower(a.name), lb = text::to_lower(b.name);
    if (la != lb) return la < lb;
    return a.created_at < b.created_at;
  });
}

}  // namespace rez::ssh_routes
