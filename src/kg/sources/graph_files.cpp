/*
 * Asks the code-graph service to replay one project's graph files and reports how that went.
 * collect turns the answer into the run's warnings and summary through the two helpers, which read
 * the answer's replay member and accept any shape of JSON. A missing service ends the run with a
 * warning, while an error from the service fails it.
 */
#include "kg/sources/graph_files.hpp"

#include "kg/kg/backend.hpp"
#include "kg/zavava/zavava.hpp"

namespace rez::sources {

std::vector<std::string> replay_warnings(const json::Value& answer) {
  const json::Value* replay = answer.is_object() ? answer.find("replay") : nullptr;
  const json::Value* w = replay && replay->is_object() ? replay->find("warnings") : nullptr;
  if (!w || !w->is_array()) return {};
  std::vector<std::string> texts;
  for (const json::Value& e : w->as_array()) {
    // One entry that is no text drops the whole list, so ["a",3] gives no warnings rather than
    // just a.
    if (!e.is_string()) return {};
    texts.push_back(e.as_string());
  }
  return texts;
}

json::Value replay_summary(const json::Value& answer) {
  const json::Value* replay = answer.is_object() ? answer.find("replay") : nullptr;
  json::Object out;
  for (const char* key : {"changed", "nodes", "links"}) {
    const json::Value* v = replay && replay->is_object() ? replay->find(key) : nullptr;
    out.push_back(key, v ? *v : json::Value());
  }
  return json::Value(std::move(out));
}

bool GraphFilesSource::applies(const SourceContext& cx) const { return cx.named || kg::zavava_client() != nullptr; }

Result<SourceOutput> GraphFilesSource::collect(const SourceContext& cx) const {
  SourceOutput out;
  auto client = kg::zavava_client();
  if (!client) {
    out.warnings.push_back(kNoGraphDaemon);
    out.summary = json::Value(json::Object{});
    return out;
  }
  auto answer = zavava::replay(*client, cx.project_id);
  // The error text reads status (code): message.
  if (!answer)
    return fail(std::to_string(answer.error().status) + " (" + answer.error().code + "): " + answer.error().message);
  out.warnings = replay_warnings(*answer);
  out.summary = replay_summary(*answer);
  return out;
}

}  // namespace rez::sources
