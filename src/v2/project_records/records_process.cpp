// The process document and the record collection declarations.
#include <string>

#include "base/json/record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

using json::field;

// Each function that uses this must declare `using S = ...` first. It suits members that may be
// absent on reading and should vanish from the output when empty.
#define OPT(key, member) field(key, &S::member).defaulted().skip_if_empty()

// The one list of rule words. take_rule matches against it and rule_words_text prints it, so a
// word added here is both accepted and named in the error messages. The views point at string
// literals and therefore never dangle.
const std::vector<std::string_view>& stage_rule_words() {
  static const std::vector<std::string_view> w{"charterApproved", "brainstormComplete", "prdApproved",
                                               "designApproved",  "checksGreen",        "tasksReviewed",
                                               "verifyPassed",    "released",           "manual"};
  return w;
}

namespace {

// The separator goes in front of every word but the first, which leaves no trailing comma.
std::string rule_words_text() {
  std::string out;
  for (auto w : stage_rule_words()) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// The rule from a parsed value, or the sentence that says why not.
std::optional<std::string> take_rule(const json::Value& v, StageRule& out) {
  // An empty optional means success. `out` is assigned only on the success paths, so a refused
  // value leaves the caller's rule as it was.
  if (const std::string* s = v.get_string()) {
    // The match is exact and case-sensitive: "manual" is accepted, "Manual" gets the sentence
    // below with the full list.
    for (auto w : stage_rule_words())
      if (w == *s) {
        out = *s;
        return std::nullopt;
      }
    return "rule '" + *s + "' is not one this build knows — one of: " + rule_words_text() +
           ", or {collection, field, all}";
  }
  if (const json::Object* o = v.get_object()) {
    // Filled as a local and moved into `out` at the end, so a missing member cannot leave a
    // half-built rule behind.
    CollectionRule r;
    // Pairs each wire key with the member it fills. The keys are checked in this order and the
    // first gap ends the read: {"collection": "tasks", "field": "done"} reports 'all'.
    for (auto [key, member] : {std::pair{"collection", &r.collection}, {"field", &r.field}, {"all", &r.all}}) {
      const json::Value* m = o->find(key);
      // A member that is present but not a string gives a null pointer just like an absent one, so
      // {"all": true} is also reported as missing. Keys beyond these three are not looked at and
      // do not survive a rewrite.
      const std::string* s = m ? m->get_string() : nullptr;
      if (!s) return std::string("a collection rule is {collection, field, all} — '") + key + "' is missing";
      *member = *s;
    }
    out = std::move(r);
    return std::nullopt;
  }
  // Reached by values that are neither string nor object, such as a number or an array.
  return "a rule is a string (" + rule_words_text() + ") or {collection, field, all}, got " + json::found_text(v);
}

// Reads a rule from text or from a parsed value, with take_rule deciding in both cases so that the
// two accept the same input and give the same sentences.
struct RuleCodec {
  static bool read(json::TextIn& in, StageRule& out) {
    // The text is parsed into a whole value first, because whether the rule is a word or an object
    // is known only once it has been seen. A parse failure returns at once and keeps the reader's
    // own error.
    json::Value v;
    if (!in.value(v)) return false;
    if (auto why = take_rule(v, out)) return in.fail_data(std::move(*why));
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& v, StageRule& out) {
    if (auto why = take_rule(v, out)) return in.fail(std::move(*why));
    return true;
  }
  // The variant decides the form: a string goes out as it is, without being checked against the
  // word list, and a CollectionRule becomes an object. A further alternative in StageRule needs a
  // branch here, since std::get throws on it.
  static json::Value write(const StageRule& r) {
    if (const auto* w = std::get_if<std::string>(&r)) return json::Value(*w);
    const auto& c = std::get<CollectionRule>(r);
    json::Object o;
    o.set("collection", json::Value(c.collection));
    o.set("field", json::Value(c.field));
    o.set("all", json::Value(c.all));
    return json::Value(std::move(o));
  }
};
using OptRuleCodec = json::OptionalCodec<StageRule, RuleCodec>;

// A stage is read in its wire form and kept without the gate; a gate of
// "off" hides the stage.
Stage from_wire(StageWire w) {
  Stage s;
  s.id = std::move(w.id);
  s.label = std::move(w.label);
  s.view_id = std::move(w.view_id);
  // `gate` may hold other JSON types; only a string can matter, so a gate of false or 0 is
  // ignored.
  const std::string* gate = w.gate ? w.gate->get_string() : nullptr;
  // Either source can hide the stage, and a gate cannot reveal one: hidden true with gate "on"
  // stays hidden, while hidden false with gate "off" becomes hidden. The result is stored in
  // `hidden`, so it outlasts the dropped gate when the stage is written.
  s.hidden = w.hidden || (gate && *gate == "off");
  s.rule = std::move(w.rule);
  s.checks = std::move(w.checks);
  return s;
}

// Reads through StageWire but writes through Stage. The wire value is local, so a failed read
// leaves `out` alone.
struct StageCodec {
  static bool read(json::TextIn& in, Stage& out) {
    StageWire w;
    if (!json::Codec<StageWire>::read(in, w)) return false;
    out = from_wire(std::move(w));
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& v, Stage& out) {
    StageWire w;
    if (!json::Codec<StageWire>::read(in, v, w)) return false;
    out = from_wire(std::move(w));
    return true;
  }
  // A stage read as {"gate": "off"} plus its id and label goes out with hidden true and no gate,
  // and reads back to the same Stage.
  static json::Value write(const Stage& s) { return json::Codec<Stage>::write(s); }
};
using StagesCodec = json::ListCodec<Stage, StageCodec>;

bool is_false_records_process(const bool& b) { return !b; }
// A floor added to Floors must be tested here as well, or a process that sets only that floor
// would lose it on writing.
bool no_floors(const Floors& f) { return !f.a11y && !f.perf && !f.security; }

}  // namespace

// The form that is written. It has no `gate` key, and `hidden` appears only when true.
const json::Record<Stage>& Stage::json_record() {
  using S = Stage;
  static const auto r = json::record<S>("Stage",                                  //
      field("id", &S::id), field("label", &S::label), OPT("viewId", view_id),     //
      field("hidden", &S::hidden).defaulted().skip_if(&is_false_records_process),                 //
      field<OptRuleCodec>("rule", &S::rule).defaulted().skip_if_empty(),          //
      OPT("checks", checks));
  return r;
}

// The form that is read: Stage's keys plus `gate`. A key added to Stage must also be added here
// and moved across in from_wire, otherwise reading the stages of a process would lose it.
const json::Record<StageWire>& StageWire::json_record() {
  using S = StageWire;
  static const auto r = json::record<S>("StageWire",                              //
      field("id", &S::id), field("label", &S::label), OPT("viewId", view_id),     //
      field("hidden", &S::hidden).defaulted(), OPT("gate", gate),                 //
      field<OptRuleCodec>("rule", &S::rule).defaulted().skip_if_empty(),          //
      OPT("checks", checks));
  return r;
}

// Only `script` is required. A check is taken as not required when `required` is absent, and false
// is not written out.
const json::Record<CheckSpec>& CheckSpec::json_record() {
  using S = CheckSpec;
  static const auto r = json::record<S>("CheckSpec",  //
      field("script", &S::script), OPT("kind", kind), field("required", &S::required).defaulted().skip_if(&is_false_records_process));
  return r;
}

const json::Record<PerfFloor>& PerfFloor::json_record() {
  using S = PerfFloor;
  static const auto r = json::record<S>("PerfFloor", OPT("lcpMs", lcp_ms));
  return r;
}

// Each floor stands alone and is written only when set; no_floors decides whether the whole object
// appears in the process.
const json::Record<Floors>& Floors::json_record() {
  using S = Floors;
  static const auto r = json::record<S>("Floors", OPT("a11y", a11y), OPT("perf", perf), OPT("security", security));
  return r;
}

// The record name is "HandoffEdge" although the type is process::Edge, so a search for one will
// not turn up the other.
const json::Record<process::Edge>& process::Edge::json_record() {
  using S = process::Edge;
  static const auto r = json::record<S>("HandoffEdge", field("from", &S::from), field("to", &S::to), OPT("brief", brief));
  return r;
}

// No key is required. `profile` and `stages` are written even when empty, the rest only when they
// hold something. The stages must go through StagesCodec, because that is what folds an "off" gate
// into `hidden`; the plain Stage record knows nothing of gates.
const json::Record<ProcessSpec>& ProcessSpec::json_record() {
  using S = ProcessSpec;
  static const auto r = json::record<S>("ProcessSpec",                                 //
      field("profile", &S::profile).defaulted(),                                        //
      field<StagesCodec>("stages", &S::stages).defaulted(),                             //
      OPT("checks", checks),                                                            //
      field("floors", &S::floors).defaulted().skip_if(&no_floors),                      //
      OPT("dod", dod), OPT("handoffs", handoffs));
  return r;
}

// Maps both ways between the word in a field's `type` and the enumerator, so a new field type
// needs a row here before a collection can declare it.
const json::Words<FieldType>& json_words(FieldType) {
  static const json::Words<FieldType> w{
      {"string", FieldType::String}, {"text", FieldType::Text},   {"markdown", FieldType::Markdown},
      {"number", FieldType::Number}, {"bool", FieldType::Bool},   {"date", FieldType::Date},
      {"enum", FieldType::Enum},     {"list", FieldType::List},   {"checklist", FieldType::Checklist},
      {"ref", FieldType::Ref},       {"json", FieldType::Json}};
  return w;
}

const json::Words<CollectionOrder>& json_words(CollectionOrder) {
  static const json::Words<CollectionOrder> w{{"manual", CollectionOrder::Manual}, {"created", CollectionOrder::Created}};
  return w;
}

// `name` and `type` are the only required keys. The member is `default_value` because `default` is
// a C++ keyword.
const json::Record<FieldSpec>& FieldSpec::json_record() {
  using S = FieldSpec;
  static const auto r = json::record<S>("FieldSpec",                                    //
      field("name", &S::name), field("type", &S::type),                                  //
      OPT("label", label), OPT("values", values), OPT("ref", ref),                       //
      field("required", &S::required).defaulted().skip_if(&is_false_records_process),                   //
      OPT("default", default_value), OPT("humanOnly", human_only),                       //
      OPT("humanUnlessSet", human_unless_set));
  return r;
}

const json::Record<Hints>& Hints::json_record() {
  using S = Hints;
  static const auto r = json::record<S>("Hints",  //
      OPT("presentation", presentation), OPT("groupBy", group_by), OPT("badge", badge), OPT("titleLabel", title_label));
  return r;
}

// `id`, `label` and `item` must be given. `fields` and `order` fall back to defaults when absent
// and are then written out explicitly, while status, hints and bodyFields stay out when empty.
const json::Record<CollectionSpec>& CollectionSpec::json_record() {
  using S = CollectionSpec;
  static const auto r = json::record<S>("CollectionSpec",                                  //
      field("id", &S::id), field("label", &S::label), field("item", &S::item),              //
      field("fields", &S::fields).defaulted(),                                              //
      OPT("status", status),                                                                //
      field("order", &S::order).defaulted(),                                                //
      OPT("hints", hints), OPT("bodyFields", body_fields));
  return r;
}

#undef OPT

}  // namespace rez::project

// One line for each record defined above, StageWire included, although it serves only the reading
// side here.
REZ_JSON_RECORD(rez::project::Stage);
REZ_JSON_RECORD(rez::project::StageWire);
REZ_JSON_RECORD(rez::project::CheckSpec);
REZ_JSON_RECORD(rez::project::PerfFloor);
REZ_JSON_RECORD(rez::project::Floors);
REZ_JSON_RECORD(rez::project::process::Edge);
REZ_JSON_RECORD(rez::project::ProcessSpec);
REZ_JSON_RECORD(rez::project::FieldSpec);
REZ_JSON_RECORD(rez::project::Hints);
REZ_JSON_RECORD(rez::project::CollectionSpec);
