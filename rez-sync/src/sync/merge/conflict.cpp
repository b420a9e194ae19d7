/*
 * Turns a settled conflict into one compact JSON line: the enums become fixed words, and members
 * are pushed in a set order, with an optional one written only when it holds a value.
 */
#include "sync/merge/conflict.hpp"

#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::merge {

std::string_view kind_text(ConflictKind k) {
  switch (k) {
    case ConflictKind::Body: return "body";
    case ConflictKind::Field: return "field";
    case ConflictKind::DeleteEdit: return "delete-edit";
    case ConflictKind::IdCollision: return "id-collision";
    case ConflictKind::Parse: return "parse";
  }
  return "field";
}

std::string_view side_text(Side s) { return s == Side::Theirs ? "theirs" : "ours"; }

std::string to_json_line(const Conflict& c) {
  json::Object o;
  o.push_back("kind", std::string(kind_text(c.kind)));
  o.push_back("path", c.path);
  // Presence counts, not emptiness: a conflict at the document root has the path "" and is still
  // written as "field":"".
  if (c.field) o.push_back("field", *c.field);
  o.push_back("kept", std::string(side_text(c.kept)));
  if (c.ours_hlc) o.push_back("ours_hlc", *c.ours_hlc);
  if (c.theirs_hlc) o.push_back("theirs_hlc", *c.theirs_hlc);
  if (c.discarded) o.push_back("discarded", *c.discarded);
  if (c.live) o.push_back("live", *c.live);
  return json::write(json::Value(std::move(o)));
}

}  // namespace rez::merge
