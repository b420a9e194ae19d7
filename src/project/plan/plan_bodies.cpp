/*
 * Ties the fields of the step and block request bodies to their JSON keys, so that json::read can
 * fill the structs. Each json_record builds its description once, on the first call, and returns a
 * reference to that static. The macros at the end name the same six types, so a new body needs
 * both a record and a macro line.
 */
#include "project/plan/plan_bodies.hpp"

#include "base/json/record.hpp"

namespace rez::project {

using json::field;

const json::Record<StepBody>& StepBody::json_record() {
  static const auto r = json::record<StepBody>("StepBody",  //
      field("title", &StepBody::title), field("after", &StepBody::after).defaulted());
  return r;
}

const json::Record<StepPatchBody>& StepPatchBody::json_record() {
  // Field order matters, because a body may also be an array read by position: ["t",null] sets the
  // title and clears the eyebrow.
  static const auto r = json::record<StepPatchBody>("StepPatchBody",  //
      field("title", &StepPatchBody::title).defaulted(), field("eyebrow", &StepPatchBody::eyebrow));
  return r;
}

const json::Record<MoveStepBody>& MoveStepBody::json_record() {
  static const auto r = json::record<MoveStepBody>("MoveStepBody", field<json::Usize>("to", &MoveStepBody::to));
  return r;
}

const json::Record<NarrationBody>& NarrationBody::json_record() {
  // The keys differ from the member names because short and long are C++ keywords.
  static const auto r = json::record<NarrationBody>("NarrationBody",  //
      field("short", &NarrationBody::short_text), field("long", &NarrationBody::long_text));
  return r;
}

const json::Record<BlockBody>& BlockBody::json_record() {
  static const auto r = json::record<BlockBody>("BlockBody",                              //
      field("stepId", &BlockBody::step_id), field("type", &BlockBody::type),                //
      field("props", &BlockBody::props).defaulted(), field("after", &BlockBody::after).defaulted());
  return r;
}

const json::Record<MoveBody>& MoveBody::json_record() {
  // stepId may be left out, but block_move takes a definite target step, so the caller has to
  // settle an absent one first.
  static const auto r = json::record<MoveBody>("MoveBody",  //
      field("stepId", &MoveBody::step_id).defaulted(), field("after", &MoveBody::after).defaulted());
  return r;
}

}  // namespace rez::project

REZ_JSON_RECORD(rez::project::StepBody);
REZ_JSON_RECORD(rez::project::StepPatchBody);
REZ_JSON_RECORD(rez::project::MoveStepBody);
REZ_JSON_RECORD(rez::project::NarrationBody);
REZ_JSON_RECORD(rez::project::BlockBody);
REZ_JSON_RECORD(rez::project::MoveBody);
