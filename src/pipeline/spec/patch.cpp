/*
 * Changes a pipeline document by way of its JSON form and tells which patches reach protected
 * parts. apply_patch turns the current record into JSON, merges the patch into that copy, writes
 * it as text, reads it with decode_spec and passes the result to validate, so a patched document
 * meets the same reader and rules as a written one. The two patch_ questions look only at the
 * patch body and never at the current document. apply_patch does not ask them, so a caller has to
 * do so itself before it accepts a patch from anyone but the person.
 */
#include "pipeline/spec/patch.hpp"

#include "base/json/write.hpp"
#include "pipeline/spec/decode.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez::pipeline_spec {

using namespace rez::pipeline;

namespace {

json::Value json_texts(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

json::Value ref_json(const VersionRef& v) { return json::Object{{"file", v.file}, {"key", v.key}}; }

json::Value refs_json(const std::vector<VersionRef>& refs) {
  json::Array a;
  for (const VersionRef& v : refs) a.push_back(ref_json(v));
  return a;
}

// Only enabled is written every time. The other members appear when they hold something, and since
// a key left out reads back as its default, nothing is lost.
json::Value stage_json(const Stage& st) {
  json::Object o;
  o.push_back("enabled", st.enabled);
  if (!st.run.empty()) o.push_back("run", json_texts(st.run));
  if (!st.artifacts.empty()) o.push_back("artifacts", json_texts(st.artifacts));
  if (st.runs_on) o.push_back("runs-on", *st.runs_on);
  if (st.working_directory) o.push_back("working-directory", *st.working_directory);
  return o;
}

// The stage members a patch may name without the person.
bool switch_only(const json::Value& stage) {
  const json::Object* o = stage.get_object();
  // Merging anything but an object replaces the whole stage, its lines included.
  if (!o) return false;
  // The key alone decides, whatever its value: a null would remove the lines, and even an
  // unchanged list counts. working-directory is left to patch_moves_or_stops_testing.
  for (const char* key : {"run", "runs-on", "artifacts", "checklist"})
    if (o->contains(key)) return false;
  return true;
}

}  // namespace

json::Value to_json(const PipelineSpec& spec) {
  json::Object versioning;
  if (spec.versioning.source) versioning.push_back("source", ref_json(*spec.versioning.source));
  if (!spec.versioning.also.empty()) versioning.push_back("also", refs_json(spec.versioning.also));
  if (!spec.versioning.version_code.empty()) versioning.push_back("version-code", refs_json(spec.versioning.version_code));
  json::Object manual{{"enabled", spec.stages.manual_test.enabled},
                      {"target", std::string(target_id(spec.stages.manual_test.target))}};
  if (!spec.stages.manual_test.checklist.empty()) manual.push_back("checklist", json_texts(spec.stages.manual_test.checklist));
  json::Object stages{{"checks", stage_json(spec.stages.checks)}, {"build", stage_json(spec.stages.build)},
                      {"tests", stage_json(spec.stages.tests)},   {"manual-test", std::move(manual)},
                      {"release", stage_json(spec.stages.release)}, {"publish", stage_json(spec.stages.publish)}};
  // Both channels are written in full even when off, so a later patch that only switches one on
  // finds its settings still there.
  const R2Channel& r2 = spec.channels.r2;
  json::Object channels{
      {"r2", json::Object{{"enabled", r2.enabled}, {"bucket", r2.bucket}, {"prefix", r2.prefix}, {"base_url", r2.base_url}}},
      {"github", json::Object{{"enabled", spec.channels.github.enabled}, {"repo", spec.channels.github.repo}}}};
  json::Object o{{"version", spec.version},
                 {"type", std::string(kind_id(spec.type))},
                 {"app", spec.app},
                 {"branch", spec.branch},
                 {"versioning", std::move(versioning)},
                 {"stages", std::move(stages)},
                 {"channels", std::move(channels)}};
  if (!spec.apps.empty()) {
    json::Array apps;
    for (const AppJobs& a : spec.apps) {
      json::Object app{{"id", a.id}, {"folder", a.folder}};
      if (!a.checks.empty()) app.push_back("checks", json_texts(a.checks));
      if (!a.build.empty()) app.push_back("build", json_texts(a.build));
      if (!a.tests.empty()) app.push_back("tests", json_texts(a.tests));
      apps.push_back(std::move(app));
    }
    o.push_back("apps", std::move(apps));
  }
  return o;
}

void merge_json_patch(json::Value& target, const json::Value& patch) {
  const json::Object* p = patch.get_object();
  json::Object* t = target.get_object();
  // Unless both sides are objects there is nothing to merge member by member. This also ends the
  // recursion, and it is why lists are replaced and not joined.
  if (!p || !t) {
    target = patch;
    return;
  }
  for (const auto& [key, value] : *p) {
    if (value.is_null()) {
      t->erase(key);
      continue;
    }
    json::Value* member = t->find(key);
    // A new member starts as null, which is no object, so the call below takes the replacing
    // branch and stores the value as it is.
    if (!member) member = &t->set(key, nullptr);
    merge_json_patch(*member, value);
  }
}

Result<PipelineSpec> apply_patch(const PipelineSpec& current, const json::Value& body) {
  const json::Object* o = body.get_object();
  if (!o) return fail("the patch is an object like {\"stages\": {\"build\": {\"enabled\": false}}}");
  // Checked before merging, so one key outside the list refuses the whole patch:
  // {"branch":"dev","app":"x"} fails on app and the branch is not changed either.
  for (const auto& [key, value] : *o)
    if (key != "stages" && key != "channels" && key != "branch" && key != "versioning")
      return fail("'" + key + "' is not something a patch changes — accepted: stages, channels, branch, versioning");
  // The merge works on this fresh form, and current stays as it was.
  json::Value form = to_json(current);
  merge_json_patch(form, body);
  // A JSON text is a YAML text: the merged form goes through the file's own
  // reader, so its refusals are the file's.
  auto merged = decode_spec(json::write(form));
  // The reader's sentence gets the file's path in front; the rule's sentence below is passed on
  // unchanged.
  if (!merged) return fail(std::string(kRelPath) + ": " + merged.error().message);
  if (auto bad = validate(*merged)) return fail(*bad);
  return std::move(*merged);
}

bool patch_touches_commands(const json::Value& body) {
  const json::Object* o = body.get_object();
  if (!o) return false;
  const json::Value* stages = o->find("stages");
  if (!stages) return false;
  const json::Object* each = stages->get_object();
  // A null, list or text in place of the stages replaces all of them at once.
  if (!each) return true;
  for (const auto& [id, stage] : *each)
    if (!switch_only(stage)) return true;
  return false;
}

bool patch_moves_or_stops_testing(const json::Value& body) {
  const json::Object* o = body.get_object();
  const json::Value* stages = o ? o->find("stages") : nullptr;
  const json::Object* each = stages ? stages->get_object() : nullptr;
  // A stages value that is no object is answered by patch_touches_commands, so it does not count
  // here.
  if (!each) return false;
  for (const auto& [id, stage] : *each) {
    const json::Object* s = stage.get_object();
    if (!s) continue;
    if (s->contains("working-directory")) return true;
    // Leaving enabled out changes nothing. A null removes the member, which then reads back as its
    // default, false, so it counts as switching off.
    if (id == "manual-test")
      if (const json::Value* on = s->find("enabled"); on && !(on->get_bool() && *on->get_bool())) return true;
  }
  return false;
}

}  // namespace rez::pipeline_spec
