/*
 * Builds the loadout part of a seat start's answer from a launch plan: text lists are copied
 * whole, while settings and environment are reduced to their names.
 */
#include "seats/loadouts/reply.hpp"

namespace rez::loadouts {

namespace {

json::Value texts_reply(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

json::Value reply_json(const LaunchPlan& plan, const std::string& agent) {
  if (!plan.id) return nullptr;
  const AppliedLoadout& o = plan.outcome;
  json::Array settings, env;
  for (const auto& [name, value] : o.settings) settings.push_back(name);
  for (const auto& [name, value] : o.env) env.push_back(name);
  // Keys are written in push order, and the test compares the whole text, so a reordered line here
  // breaks it.
  json::Object out;
  out.push_back("id", *plan.id);
  out.push_back("agent", agent);
  out.push_back("args", texts_reply(o.args));
  out.push_back("settings", std::move(settings));
  out.push_back("env", std::move(env));
  // Both arms need one type, hence the explicit null value.
  out.push_back("pluginDir", o.plugin_dir ? json::Value(*o.plugin_dir) : json::Value(nullptr));
  out.push_back("skills", texts_reply(o.copied_skills));
  out.push_back("agents", texts_reply(o.copied_agents));
  out.push_back("honoured", texts_reply(o.applied));
  out.push_back("unsupported", texts_reply(o.notes));
  out.push_back("warnings", texts_reply(o.left_out));
  return out;
}

}  // namespace rez::loadouts
