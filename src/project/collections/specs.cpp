/*
 * Checks lists of collection declarations and answers with the sentence of the first rule broken.
 * validate_specs gathers all ids first and then runs check_one on each declaration, which passes
 * each field on to check_field_type; having the full id list lets references and prefix clashes be
 * judged whatever the order of declarations. gate_lowering_refusal compares an old list with a new
 * one instead. strip_preset_approvals is the one function here that edits a declaration. No state
 * is kept between calls, so the order of the checks alone decides which sentence a caller sees.
 */
#include "project/collections/specs.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "project/collections/values.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

using project::CollectionSpec;
using project::FieldSpec;
using project::FieldType;

namespace {

// Plain ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8 character
// fall outside them.
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

// The empty test comes first because n[0] is read next. Underscores are refused here although
// collection ids may have them.
bool valid_field_name(std::string_view n) {
  if (n.empty() || n.size() > 32 || !ascii_letter(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [](char c) { return ascii_letter(c) || ascii_digit(c); });
}

std::string join_strings(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// The pointer leads into c.fields, so it holds only while that vector lives unchanged.
const FieldSpec* field_named(const CollectionSpec& c, std::string_view name) {
  for (const auto& f : c.fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::string field_names(const CollectionSpec& c) {
  std::vector<std::string> names;
  for (const auto& f : c.fields) names.push_back(f.name);
  return join_strings(names);
}

std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// The checks of one field by its type; `at` is "field 'x' in collection 'c'".
std::optional<std::string> check_field_type(const CollectionSpec& c, const FieldSpec& f,
                                            const std::vector<std::string>& known) {
  const std::string at = "field " + quote(f.name) + " in collection " + quote(c.id);
  if (f.type == FieldType::Enum) {
    if (!f.values || f.values->empty())
      return "enum " + at + " needs at least one value in `values`";
    const auto& values = *f.values;
    // The human-only values must be a subset of `values`; the first stray one is named.
    if (f.human_only)
      for (const auto& v : *f.human_only)
        if (!has(values, v))
          return at + " marks " + quote(v) + " humanOnly, which is not one of its values (" + join_strings(values) + ")";
    // The field named here opens the gate once it is filled, so there has to be a gate, and the
    // opener has to be another field that holds text or a list. A number field, for one, is
    // refused.
    if (f.human_unless_set) {
      if (!f.human_only || f.human_only->empty())
        return at + " has humanUnlessSet but no humanOnly values — there is no gate for it to open";
      const FieldSpec* other = field_named(c, *f.human_unless_set);
      const bool texty = other && (other->type == FieldType::String || other->type == FieldType::Text ||
                                   other->type == FieldType::Markdown || other->type == FieldType::List);
      if (!other || other == &f || other->name == f.name || !texty)
        return at + " names " + quote(*f.human_unless_set) +
               " in humanUnlessSet, which must be a different declared text or list field";
    }
    // Only a text default is compared with the values; a numeric default such as 2 passes this
    // check.
    if (f.default_value && f.default_value->is_string()) {
      const std::string& d = f.default_value->as_string();
      if (!has(values, d))
        return at + " defaults to " + quote(d) + ", which is not one of its values (" + join_strings(values) + ")";
      // Reached only for a default that is among the values, so an unknown default gets the
      // sentence above instead.
      if (f.human_only && has(*f.human_only, d))
        return at + " defaults to " + quote(d) +
               ", a humanOnly value — a default nobody decided cannot be a human verdict";
    }
    return std::nullopt;
  }
  // `known` holds the ids of the whole list, so a reference may point to a collection declared
  // later, or to its own. This branch returns before the humanOnly check at the end, which
  // therefore does not apply to references.
  if (f.type == FieldType::Ref) {
    if (!f.ref) return "ref " + at + " needs `ref` naming the collection it points at";
    if (!has(known, *f.ref))
      return "ref " + at + " names " + quote(*f.ref) + ", which is neither a builtin nor a declared collection — known: " +
             join_strings(known);
    return std::nullopt;
  }
  // Tests whether the setting is present, not what it holds: an empty humanOnly list on a text
  // field is refused too.
  if (f.human_only || f.human_unless_set) return at + " is not an enum, so humanOnly means nothing on it";
  return std::nullopt;
}

// `known` must hold the built-in ids and all declared ones, this one included. The checks run from
// the id to the labels, the fields, the status and the body fields, and the first failure ends
// them.
std::optional<std::string> check_one(const CollectionSpec& c, const std::vector<std::string>& known) {
  const std::string& id = c.id;
  if (!is_valid_collection_id(id))
    return "collection id " + quote(id) +
           " must match ^[a-z][a-z0-9_]{1,31}$ — lowercase, digits and underscores, 2 to 32 characters";
  if (contains(BUILTIN_COLLECTIONS, id))
    return "collection id " + quote(id) + " is a builtin the record layer already serves — pick another id (builtins: " +
           join(BUILTIN_COLLECTIONS) + ")";
  if (contains(RESERVED_STORE_IDS, id))
    return "collection id " + quote(id) +
           " is a store of REZ's own (the Inbox's questions, the interactive cards) that only REZ writes — pick another id";
  if (contains(BUILTIN_RECORD_PREFIXES, id))
    return "collection id " + quote(id) + " is the record-id prefix of a builtin collection (" + id +
           "_001 would route to it) — pick another id (reserved prefixes: " + join(BUILTIN_RECORD_PREFIXES) + ")";
  // The underscore decides: beside 'risk', the id 'risk_log' is refused and 'risklog' passes. It
  // is the longer id that gets refused, wherever it stands in the list. Built-in collection ids
  // count as well, so 'brainstorm_notes' fails.
  for (const auto& other : known) {
    if (other == id) continue;
    if (id.size() > other.size() && id.compare(0, other.size(), other) == 0 && id[other.size()] == '_')
      return "collection id " + quote(id) + " begins with " + quote(other + "_") + ", so its record ids would read as " +
             other + "'s — pick an id that is not another collection's prefix";
  }
  if (blank(c.label)) return "collection " + quote(id) + " needs a label";
  if (blank(c.item)) return "collection " + quote(id) + " needs an item name — what one record is called ('bug', 'decision')";
  // Filled as the loop goes, so a repeated name is reported at its second declaration. Names are
  // compared exactly, case included.
  std::vector<std::string> seen;
  for (const auto& f : c.fields) {
    if (!valid_field_name(f.name))
      return "field " + quote(f.name) + " in collection " + quote(id) + " must match ^[a-zA-Z][a-zA-Z0-9]{0,31}$";
    if (contains(ENVELOPE_FIELD_NAMES, f.name))
      return "field " + quote(f.name) + " in collection " + quote(id) +
             " is reserved by the record envelope — reserved: " + join(ENVELOPE_FIELD_NAMES);
    if (has(seen, f.name)) return "field " + quote(f.name) + " is declared twice in collection " + quote(id);
    seen.push_back(f.name);
    if (auto bad = check_field_type(c, f, known)) return bad;
  }
  // Runs after the field loop, so an enum found here is already known to have values.
  if (c.status) {
    const FieldSpec* s = field_named(c, *c.status);
    if (!s)
      return "collection " + quote(id) + " names " + quote(*c.status) +
             " as its status field, which it does not declare — fields: " + field_names(c);
    if (s->type != FieldType::Enum)
      return "collection " + quote(id) + " names " + quote(*c.status) + " as its status field, but that field is not an enum";
  }
  std::vector<std::string> listed;
  for (const auto& name : c.body_fields) {
    const FieldSpec* f = field_named(c, name);
    if (!f)
      return "bodyFields names " + quote(name) + ", which collection " + quote(id) +
             " does not declare — fields: " + field_names(c);
    // Narrower than the rule for humanUnlessSet: string and list fields are not accepted as body
    // fields.
    if (f->type != FieldType::Text && f->type != FieldType::Markdown)
      return "bodyFields names " + quote(name) + " of collection " + quote(id) + ", which is not a text or markdown field";
    if (has(listed, name)) return "bodyFields names " + quote(name) + " twice";
    listed.push_back(name);
  }
  return std::nullopt;
}

}  // namespace

// The length test guards id[0]. 'a_' passes and '_a' does not, since the first character must be a
// letter.
bool is_valid_collection_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 32 || !ascii_lower(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return ascii_lower(c) || ascii_digit(c) || c == '_'; });
}

// The value must belong to that very collection: 'approved' counts for 'design' but not for 'adr',
// where it is 'accepted'.
bool is_preset_approval(std::string_view collection, std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> pairs[] = {
      {"charter", "approved"}, {"design", "approved"}, {"adr", "accepted"}, {"changes", "approved"}};
  for (const auto& [c, v] : pairs)
    if (c == collection && v == value) return true;
  return false;
}

// Two passes: the ids have to be complete before the first declaration is checked, because
// references and prefixes look across the whole list.
std::optional<std::string> validate_specs(const std::vector<CollectionSpec>& specs) {
  std::vector<std::string> known(BUILTIN_COLLECTIONS.begin(), BUILTIN_COLLECTIONS.end());
  for (const auto& c : specs) {
    // `known` starts with the built-in ids, so without the second condition a single 'tasks' would
    // be called declared twice. It is left to check_one, which says that the id is built in.
    if (has(known, c.id) && !contains(BUILTIN_COLLECTIONS, c.id)) return "collection " + quote(c.id) + " is declared twice";
    known.push_back(c.id);
  }
  for (const auto& c : specs)
    if (auto bad = check_one(c, known)) return bad;
  return std::nullopt;
}

bool strip_preset_approvals(CollectionSpec& spec) {
  if (!spec.status) return false;
  bool changed = false;
  for (auto& f : spec.fields) {
    // Human-only values on fields other than the status field stay untouched.
    if (f.name != *spec.status || !f.human_only) continue;
    auto& values = *f.human_only;
    const auto before = values.size();
    std::erase_if(values, [&](const std::string& v) { return is_preset_approval(spec.id, v); });
    if (values.size() != before) changed = true;
    // An empty list is no gate, so the setting goes altogether. humanUnlessSet has to go with it,
    // because check_field_type refuses it when there are no human-only values.
    if (values.empty()) {
      f.human_only.reset();
      if (f.human_unless_set) {
        f.human_unless_set.reset();
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace rez::collections

namespace rez::collections {

namespace {
// Shared ending of the refusals about fields and dropped collections; the one about the status
// field words its own.
constexpr std::string_view kHumansAct = " — lowering a gate is the human's act (Settings ▸ Collections)";

const project::CollectionSpec* spec_named(const std::vector<project::CollectionSpec>& list, std::string_view id) {
  for (const auto& c : list)
    if (c.id == id) return &c;
  return nullptr;
}
// A humanOnly list that is present but empty guards nothing, so changes to such a field are free.
bool gated(const project::FieldSpec& f) { return f.human_only && !f.human_only->empty(); }
}  // namespace

// Three outcomes: an error when counting failed, a sentence when a gate would be lowered, an empty
// optional when the change may go ahead. Collections that appear only in `after` are not looked
// at.
Result<std::optional<std::string>> gate_lowering_refusal(const std::vector<project::CollectionSpec>& before,
                                                         const std::vector<project::CollectionSpec>& after,
                                                         const RecordCounter& count) {
  using Found = std::optional<std::string>;
  for (const project::CollectionSpec& old : before) {
    const project::CollectionSpec* now = spec_named(after, old.id);
    // Matched by id, so renaming a collection counts as dropping it. One without a gated field may
    // go, and its records are not counted.
    if (!now) {
      for (const auto& f : old.fields)
        if (gated(f))
          return Found("this drops collection '" + old.id + "', whose '" + f.name +
                       "' field carries human-only values" + std::string(kHumansAct));
      continue;
    }
    for (const auto& f : old.fields) {
      if (!gated(f)) continue;
      const std::string where = old.id + "." + f.name;
      const project::FieldSpec* nf = field_named(*now, f.name);
      if (!nf) return Found("this removes " + where + ", which carries human-only values" + std::string(kHumansAct));
      // Each old human-only value must still be one. From [b, c] to [b] is refused for 'c', while
      // adding a 'd' passes, since that only tightens the gate.
      for (const std::string& v : *f.human_only)
        if (!nf->human_only || std::find(nf->human_only->begin(), nf->human_only->end(), v) == nf->human_only->end())
          return Found("this makes " + where + " = '" + v + "' settable from any seat" + std::string(kHumansAct));
      // Giving a gate an opening field or swapping the one it has is refused; taking the opening
      // field away passes, as the gate gets stricter.
      if (!f.human_unless_set && nf->human_unless_set)
        return Found("this makes " + where + "'s human-only values settable from any seat once '" +
                     *nf->human_unless_set + "' is filled" + std::string(kHumansAct));
      if (f.human_unless_set && nf->human_unless_set && *f.human_unless_set != *nf->human_unless_set)
        return Found("this re-points " + where + "'s opening field from '" + *f.human_unless_set + "' to '" +
                     *nf->human_unless_set + "'" + std::string(kHumansAct));
    }
    // Compares the optionals, so going from a status field to none, or from none to one, counts as
    // a change too. The records are counted only here, after the field checks found nothing.
    if (old.status != now->status) {
      auto n = count(old.id);
      if (!n) return std::unexpected(n.error());
      if (*n > 0)
        return Found("this re-points collection '" + old.id + "''s status field from " +
                     old.status.value_or("(none)") + " to " + now->status.value_or("(none)") +
                     " while it holds records — the human does that (Settings ▸ Collections), or empty the collection "
                     "first");
    }
  }
  return Found();
}

}  // namespace rez::collections
