// The project record and the records of its own keys.
#include <string>

#include "base/json/record.hpp"
#include "project/project/records.hpp"

namespace rez::project {

using json::field;

// The size is checked before mcp[0] is read, so an empty list is simply not the default. Nor is
// "rez" followed by a second server.
bool Ai::is_default() const { return skills.empty() && mcp.size() == 1 && mcp[0] == "rez"; }

namespace {
// Must match the initializer of Ai::mcp, so that a document without the key and a freshly made Ai
// hold the same list.
std::vector<std::string> rez_only() { return {"rez"}; }
bool ai_is_default(const Ai& a) { return a.is_default(); }
}  // namespace

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Field order is part of the format: it sets the written key order and the
// positions in the array form. Neither key has a skip rule, so both are written even when empty.
const json::Record<Ai>& Ai::json_record() {
  static const auto r = json::record<Ai>("Ai",  //
      field("skills", &Ai::skills).defaulted(), field("mcp", &Ai::mcp).default_with(&rez_only));
  return r;
}

// A step without an id or title is refused. The blocks are written even when empty, while an
// absent eyebrow or narration leaves no key.
const json::Record<Step>& Step::json_record() {
  using S = Step;
  static const auto r = json::record<S>("Step",                  //
      field("id", &S::id), field("title", &S::title),             //
      field("eyebrow", &S::eyebrow).defaulted().skip_if_empty(),  //
      field("narration", &S::narration).defaulted().skip_if_empty(),  //
      field("blocks", &S::blocks).defaulted());
  return r;
}

const json::Record<Artifact>& Artifact::json_record() {
  using S = Artifact;
  static const auto r = json::record<S>("Artifact",  //
      field("path", &S::path), field("description", &S::description).defaulted().skip_if_empty());
  return r;
}

// A missing quantity reads as 1, the same as the member's initializer. It has no skip rule, so
// {"sku":"a","label":"A"} is written back with "qty":1 added.
const json::Record<Part>& Part::json_record() {
  using S = Part;
  static const auto r = json::record<S>("Part",                          //
      field("sku", &S::sku), field("label", &S::label),                   //
      field("qty", &S::qty).defaults_to(1),                               //
      field("substitutes", &S::substitutes).defaulted().skip_if_empty(),  //
      field("note", &S::note).defaulted().skip_if_empty());
  return r;
}

// The argument's value is unused; its type alone picks this overload. The words are what stands in
// stored documents, so changing one makes existing files unreadable.
const json::Words<TechStatus>& json_words(TechStatus) {
  static const json::Words<TechStatus> w{
      {"proposed", TechStatus::Proposed}, {"approved", TechStatus::Approved}, {"rejected", TechStatus::Rejected}};
  return w;
}

// A missing status reads as Proposed, which is both the first enumerator and the member's
// initializer; keep the two in step. The status is written even when it is Proposed.
const json::Record<TechChoice>& TechChoice::json_record() {
  using S = TechChoice;
  static const auto r = json::record<S>("TechChoice",                                   //
      field("id", &S::id), field("layer", &S::layer), field("choice", &S::choice),       //
      field("why", &S::why).defaulted().skip_if_empty(),                                 //
      field("rejected", &S::rejected).defaulted().skip_if_empty(),                       //
      field("status", &S::status).defaulted(),                                           //
      field("updatedAt", &S::updated_at).defaulted().skip_if_empty());
  return r;
}

// No key is required, so an empty object is a valid branding and is written back as one.
const json::Record<Branding>& Branding::json_record() {
  using S = Branding;
  static const auto r = json::record<S>("Branding",                //
      field("name", &S::name).defaulted().skip_if_empty(),          //
      field("tagline", &S::tagline).defaulted().skip_if_empty(),    //
      field("palette", &S::palette).defaulted().skip_if_empty(),    //
      field("fonts", &S::fonts).defaulted().skip_if_empty(),        //
      field("assets", &S::assets).defaulted().skip_if_empty(),      //
      field("guide", &S::guide).defaulted().skip_if_empty());
  return r;
}

// Only meta is required. A record holding nothing else is written with empty parts, steps and
// artifacts, since those have no skip rule. The ai key is left out when it equals the default,
// which loses nothing because a missing key reads back as that same Ai{}; if the two differed,
// saving and loading would change the project.
const json::Record<Project>& Project::json_record() {
  using S = Project;
  static const auto r = json::record<S>("Project",                                  //
      field("meta", &S::meta),                                                       //
      field("parts", &S::parts).defaulted(),                                         //
      field("steps", &S::steps).defaulted(),                                         //
      field("artifacts", &S::artifacts).defaulted(),                                 //
      field("branding", &S::branding).defaulted().skip_if_empty(),                   //
      field("technology", &S::technology).defaulted().skip_if_empty(),               //
      field("technologyNext", &S::technology_next).defaulted().skip_if_empty(),      //
      field("ai", &S::ai).default_with([] { return Ai{}; }).skip_if(&ai_is_default),  //
      field("layout", &S::layout).defaulted().skip_if_empty(),                       //
      field("collections", &S::collections).defaulted().skip_if_empty(),             //
      field("process", &S::process).defaulted().skip_if_empty());
  return r;
}

namespace {
// Turns the reader's error into the plain message used by the entry points. The result is taken by
// value so that the project can be moved out of it instead of copied.
Result<Project> text_result(Result<Project, json::ReadError> r) {
  if (!r) return fail(r.error().text());
  return std::move(*r);
}
}  // namespace

Result<Project> read_project(std::string_view text) { return text_result(json::read<Project>(text)); }
Result<Project> project_from_value(const json::Value& v) { return text_result(json::from_value<Project>(v)); }
json::Value project_to_value(const Project& p) { return json::to_value(p); }
// Both text forms go through the same value as project_to_value, so they differ in layout only,
// not in which keys they hold.
std::string project_to_pretty(const Project& p) { return json::write_pretty(json::to_value(p)); }
std::string project_to_compact(const Project& p) { return json::write(json::to_value(p)); }

}  // namespace rez::project

// These stand outside the namespace, so the names are written in full. Each record whose table is
// defined above has its line here; the TechStatus words need none.
REZ_JSON_RECORD(rez::project::Ai);
REZ_JSON_RECORD(rez::project::Step);
REZ_JSON_RECORD(rez::project::Artifact);
REZ_JSON_RECORD(rez::project::Part);
REZ_JSON_RECORD(rez::project::TechChoice);
REZ_JSON_RECORD(rez::project::Branding);
REZ_JSON_RECORD(rez::project::Project);
