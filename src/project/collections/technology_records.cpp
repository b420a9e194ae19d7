// The record collection "technology": create, patch, delete and move of the
// project document's choices, each under the project's write lock.
#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/collections/technology.hpp"
#include "project/collections/load.hpp"
#include "project/collections/views.hpp"
#include "project/project_store/project.hpp"
#include "v2/collections/collections.hpp"

namespace rez::collections {

namespace {

// The names a patch may carry under `fields`. The list serves two tests in technology_patch:
// whether there is anything to change, and whether every name is known. The title is missing here
// because it sits on the request itself.
constexpr std::array<std::string_view, 4> TECH_PATCH_FIELDS = {"layer", "why", "rejected", "status"};

// Callers pass the literal "proposed" or text that read_tech_status has accepted, and "proposed"
// itself takes the final return.
project::TechStatus status_of(std::string_view s) {
  if (s == "approved") return project::TechStatus::Approved;
  if (s == "rejected") return project::TechStatus::Rejected;
  return project::TechStatus::Proposed;
}
// The text comes from the JSON form of the enum, so the journal uses the same spelling as the
// serialised status.
std::string status_text(project::TechStatus s) {
  const json::Value v = json::to_value(s);
  return v.is_string() ? v.as_string() : std::string("proposed");
}

// Runs `change` on the project under its write lock; the change's own
// record error wins over the text the edit road reports for it.
template <class Change>
RecordResult<void> edit_project(const fs::path& root, std::string_view project_id, std::string_view tool,
                                Change&& change) {
  // The edit callback can only return the edit road's own error type, so a RecordError from
  // `change` is parked here and picked up once the edit has ended.
  std::optional<RecordError> refused;
  auto saved = project::edit(root, project_id, tool, [&](project::Project& p) -> Result<json::Value> {
    RecordResult<json::Value> args = change(p);
    if (args) return std::move(*args);
    refused = std::move(args.error());
    // This text only makes the edit stop without saving. Callers do not see it, because `refused`
    // is tested first below.
    return fail("refused");
  });
  if (refused) return std::unexpected(std::move(*refused));
  // Reached only when `change` did not refuse, so the failure belongs to the edit itself and is
  // reported as a store error.
  if (!saved) return std::unexpected(store_error(saved.error().message));
  return {};
}

}  // namespace

// Checks that need only the request run before the edit; the one that needs the stored list runs
// inside it.
RecordResult<json::Value> technology_create(const fs::path& root, std::string_view project_id,
                                            const json::Value& request) {
  const std::optional<std::string> title = create_title(request);
  if (!title) return std::unexpected(bad_request("title is required — for technology it is the choice itself"));
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  auto layer_in = opt_str_field(*fields, "layer");
  if (!layer_in) return std::unexpected(layer_in.error());
  // A missing layer becomes an empty string and so gets the same refusal as a blank one. "
  // Database " becomes "database".
  const std::string layer = layer_in->has_value() ? text::to_lower(text::trim(**layer_in)) : std::string();
  if (layer.empty()) return std::unexpected(bad_request("fields.layer is required"));
  std::string status = "proposed";
  if (const json::Value* s = fields->find("status")) {
    auto read = read_tech_status(*s);
    if (!read) return std::unexpected(read.error());
    status = *read;
  }
  auto why = opt_str_field(*fields, "why");
  if (!why) return std::unexpected(why.error());
  auto rejected = read_string_list(*fields, "rejected");
  if (!rejected) return std::unexpected(rejected.error());

  // Filled inside the edit, since edit_project hands back no value, and returned only after the
  // edit has succeeded.
  json::Value envelope;
  auto done = edit_project(root, project_id, "record_create", [&](project::Project& p) -> RecordResult<json::Value> {
    // Done under the lock, so two creates for one layer cannot both find it free.
    for (const auto& c : p.technology)
      if (c.layer == layer)
        return std::unexpected(bad_request("layer '" + layer + "' is already recorded as '" + c.choice + "' (" + c.id +
                                           ") — one choice per layer; PATCH that record or DELETE it first"));
    project::TechChoice c;
    c.id = project::take_technology_id(p);
    c.layer = layer;
    c.choice = *title;
    c.why = *why;
    c.rejected = rejected->value_or(std::vector<std::string>{});
    c.status = status_of(status);
    c.updated_at = now_rfc3339_micros();
    // The view is taken once id, status and timestamp are set, and before the record is moved into
    // the list.
    envelope = tech_choice_view(c);
    json::Value args = change_details("technology", c.id);
    stamp_decision(args, status);
    p.technology.push_back(std::move(c));
    return args;
  });
  if (!done) return std::unexpected(done.error());
  // Reached only after a successful edit; a refused or failed one returns above without this note.
  note_project_write(root, project_id, "technology");
  return envelope;
}

RecordResult<json::Value> technology_patch(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  if (!request.find("title") && !has_any(*fields, TECH_PATCH_FIELDS))
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: title, fields.{layer, why, rejected, status} (and baseUpdatedAt "
        "to guard against concurrent edits)"));
  if (auto known = check_known_fields(*fields, TECH_PATCH_FIELDS); !known) return std::unexpected(known.error());
  // Without a baseUpdatedAt the concurrency check below is skipped and the patch applies to
  // whatever is stored.
  const json::Value* base = request.find("baseUpdatedAt");
  const std::string* base_text = base ? base->get_string() : nullptr;

  json::Value envelope;
  auto done = edit_project(root, project_id, "record_patch", [&](project::Project& p) -> RecordResult<json::Value> {
    auto it = std::find_if(p.technology.begin(), p.technology.end(),
                           [&](const project::TechChoice& c) { return c.id == record_id; });
    if (it == p.technology.end()) return std::unexpected(no_record(record_id, collection));
    // Checked here, under the lock, so two patches sent against one
    // updatedAt cannot both be applied.
    if (base_text && it->updated_at && *it->updated_at != *base_text)
      return std::unexpected(conflict(tech_choice_view(*it)));
    // The patch works on a copy, so a refusal at a later field leaves the stored record untouched.
    // It replaces the original only at the end.
    project::TechChoice c = *it;
    // A status belongs to the choice and layer it was given for. An approved record patched with
    // only a title drops to Proposed; one patched with only `why` stays approved.
    const bool reset = request.find("title") || fields->contains("layer");
    if (auto t = read_title(request); !t)
      return std::unexpected(t.error());
    else if (*t)
      c.choice = **t;
    if (fields->contains("layer")) {
      auto l = opt_str_field(*fields, "layer");
      if (!l) return std::unexpected(l.error());
      const std::string layer = *l ? std::string(text::trim(**l)) : std::string();
      if (layer.empty()) return std::unexpected(bad_request("layer must be a non-empty string"));
      // Comparing addresses leaves out the record being patched, so sending its own current layer
      // again is not refused.
      for (const auto& other : p.technology)
        if (&other != &*it && other.layer == layer)
          return std::unexpected(bad_request("layer '" + layer + "' is already taken — one choice per layer"));
      c.layer = layer;
    }
    // A field absent from the patch keeps its stored value; one that is present replaces it. The
    // same holds for `rejected` below.
    if (fields->contains("why")) {
      auto w = opt_str_field(*fields, "why");
      if (!w) return std::unexpected(w.error());
      c.why = *w;
    }
    if (fields->contains("rejected")) {
      auto r = read_string_list(*fields, "rejected");
      if (!r) return std::unexpected(r.error());
      c.rejected = std::move(**r);
    }
    // A status in the patch wins over the reset, so a new title sent together with "approved" ends
    // up approved.
    if (const json::Value* s = fields->find("status")) {
      auto st = read_tech_status(*s);
      if (!st) return std::unexpected(st.error());
      c.status = status_of(*st);
    } else if (reset) {
      c.status = project::TechStatus::Proposed;
    }
    c.updated_at = now_rfc3339_micros();
    // Must follow the new timestamp, so that the caller gets the updatedAt to send as its next
    // baseUpdatedAt, and must come before the move.
    envelope = tech_choice_view(c);
    json::Value args = change_details(collection, record_id);
    // The decision is stamped only for a status the request sent; a reset caused by a new title or
    // layer is not stamped.
    if (fields->contains("status")) stamp_decision(args, status_text(c.status));
    *it = std::move(c);
    return args;
  });
  if (!done) return std::unexpected(done.error());
  note_project_write(root, project_id, "technology");
  return envelope;
}

RecordResult<void> technology_delete(const fs::path& root, std::string_view project_id, std::string_view record_id) {
  auto done = edit_project(root, project_id, "record_delete", [&](project::Project& p) -> RecordResult<json::Value> {
    // A count of zero means the id is unknown. It is returned as an error, so the edit ends with
    // nothing saved or journalled.
    if (std::erase_if(p.technology, [&](const project::TechChoice& c) { return c.id == record_id; }) == 0)
      return std::unexpected(no_record(record_id, "technology"));
    return change_details("technology", record_id);
  });
  if (!done) return std::unexpected(done.error());
  note_project_write(root, project_id, "technology");
  return {};
}

// The target position counts in the list with the record already taken out. For ids a, b, c,
// moving a to 1 gives b, a, c; moving a to 9 gives b, c, a.
RecordResult<std::vector<std::string>> technology_move(const fs::path& root, std::string_view project_id,
                                                       std::string_view record_id, std::uint64_t to) {
  std::vector<std::string> order;
  auto done = edit_project(root, project_id, "record_move", [&](project::Project& p) -> RecordResult<json::Value> {
    auto it = std::find_if(p.technology.begin(), p.technology.end(),
                           [&](const project::TechChoice& c) { return c.id == record_id; });
    if (it == p.technology.end()) return std::unexpected(no_record(record_id, "technology"));
    // The record is moved out before the erase, which invalidates `it`.
    project::TechChoice c = std::move(*it);
    p.technology.erase(it);
    // The clamp runs in 64 bits before narrowing to size_t, so a huge `to` cannot wrap into a
    // small index. After the erase size() is itself a valid insert position, the end.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(to, p.technology.size()));
    p.technology.insert(p.technology.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
    order.clear();
    for (const auto& t : p.technology) order.push_back(t.id);
    json::Value args = change_details("technology", record_id);
    // The journal gets the clamped position, not the requested one: 2 for the move to 9 above.
    args.as_object().push_back("to", static_cast<std::uint64_t>(at));
    return args;
  });
  if (!done) return std::unexpected(done.error());
  note_project_write(root, project_id, "technology");
  return order;
}

}  // namespace rez::collections
