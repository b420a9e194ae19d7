/*
 * Applies the delta of a change record to the project's PRD sections and then marks the change
 * archived. The delta is parsed and its section names are checked before the first write, so a
 * malformed request changes no section. The writes then run one by one without a rollback: when
 * one fails, the change keeps its status and its result field records which sections landed. That
 * list is what stops a later call from adding the same sections again.
 */
#include "project/collections/archive.hpp"

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/list.hpp"
#include "project/collections/writes.hpp"

namespace rez::collections {

namespace {

using Err = api::RecordError;
using Failure = std::unexpected<Err>;

// One parsed item of the delta. An unset optional means that the key was absent or null, which
// keeps it apart from an empty text.
struct DeltaItem {
  bool add = false;
  std::optional<std::string> title, body, after, section_id;
  std::optional<std::int64_t> level;
};

// Treats an explicit null like an absent key, and a value that is no object as having no keys.
const json::Value* field_archive(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && !f->is_null() ? f : nullptr;
}

// Checks one item by its op and returns the first problem found, named by its index. An add
// ignores sectionId and a modify ignores after, so a stray key of the other kind is no error.
Result<DeltaItem, Err> item_archive(const json::Value& v, std::size_t i) {
  const std::string at = "delta[" + std::to_string(i) + "]";
  const json::Value* op = field_archive(v, "op");
  if (!op || !op->is_string()) return Failure(bad_request(at + " has no op — add or modify"));
  DeltaItem d;
  if (op->as_string() == "add") d.add = true;
  else if (op->as_string() != "modify")
    return Failure(bad_request(at + ".op must be add or modify, not '" + op->as_string() + "'"));
  auto text_of = [&](const char* key, std::optional<std::string>& into) -> Result<void, Err> {
    if (const json::Value* f = field_archive(v, key)) {
      if (!f->is_string()) return Failure(bad_request(at + "." + key + " must be a string, got " + json::write(*f)));
      into = f->as_string();
    }
    return {};
  };
  auto level_of = [&]() -> Result<void, Err> {
    if (const json::Value* f = field_archive(v, "level")) {
      // Both tests are needed: the value has to be an integer and also one of the two heading
      // levels.
      if (!(f->is_integer() && (*f == json::Value(1) || *f == json::Value(2))))
        return Failure(bad_request(at + ".level must be 1 or 2, got " + json::write(*f)));
      d.level = *f == json::Value(1) ? 1 : 2;
    }
    return {};
  };
  if (d.add) {
    // Both calls run before the loop looks at either result, so with two bad keys the title's
    // error is the one returned.
    for (auto r : {text_of("title", d.title), text_of("body", d.body)})
      if (!r) return Failure(r.error());
    if (auto r = level_of(); !r) return Failure(r.error());
    if (auto r = text_of("after", d.after); !r) return Failure(r.error());
    // A blank after means no position was asked for, so the new section stays where create puts
    // it.
    if (d.after && text::trim(*d.after).empty()) d.after.reset();
    if (!d.title || text::trim(*d.title).empty()) return Failure(bad_request(at + " (add) needs a title"));
    // An added title is stored trimmed, whereas a modify passes its title on as given.
    d.title = std::string(text::trim(*d.title));
    return d;
  }
  if (auto r = text_of("sectionId", d.section_id); !r) return Failure(r.error());
  for (auto r : {text_of("title", d.title), text_of("body", d.body)})
    if (!r) return Failure(r.error());
  if (auto r = level_of(); !r) return Failure(r.error());
  // A sectionId of spaces counts as missing; one with spaces around it is kept unchanged and must
  // match an existing id exactly.
  if (!d.section_id || text::trim(*d.section_id).empty()) return Failure(bad_request(at + " (modify) needs a sectionId"));
  if (d.title && text::trim(*d.title).empty())
    return Failure(bad_request(at + " (modify " + *d.section_id + ") has an empty title — leave title out to keep it"));
  // An empty body still counts as a change, since it is set; this is how a section's text can be
  // cleared.
  if (!d.title && !d.body && !d.level)
    return Failure(bad_request(at + " (modify " + *d.section_id + ") changes nothing — give title, body or level"));
  return d;
}

// Returns the items in the order given, which is the order they are applied in, or the error of
// the first bad one. An empty list is refused too, because archiving a change that did nothing
// would be misleading.
Result<std::vector<DeltaItem>, Err> parse_delta_archive(const json::Value* delta) {
  if (!delta || !delta->is_array()) return Failure(bad_request("delta must be a list of {op: add|modify, …} items"));
  if (delta->as_array().empty()) return Failure(bad_request("delta is empty — nothing to apply"));
  std::vector<DeltaItem> out;
  for (std::size_t i = 0; i < delta->as_array().size(); ++i) {
    auto d = item_archive(delta->as_array()[i], i);
    if (!d) return Failure(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// The ids keep the order of the listing, on which the position given to move_to is based. Sections
// without a text id are skipped.
Result<std::vector<std::string>, Err> section_ids_archive(const std::filesystem::path& root, std::string_view pid) {
  auto sections = list(root, pid, "prd");
  if (!sections) return Failure(sections.error());
  std::vector<std::string> ids;
  for (const auto& s : *sections)
    if (const auto* id = s.find("id"); id && id->is_string()) ids.push_back(id->as_string());
  return ids;
}

// A conflict is told in words of its own, because this text ends up in the change's result and in
// the error the caller reads.
std::string error_text_archive(const Err& e) {
  return e.kind == Err::Kind::Conflict ? std::string("the section changed underneath the delta") : e.text;
}

}  // namespace

namespace {
Result<json::Value, Err> archive_inner(const std::filesystem::path& root, std::string_view pid, std::string_view rid,
                                       std::optional<std::string>& refused);
}  // namespace

// Turns the outcome into an HTTP failure. The refused text separates a change that was already
// applied, answered with 409, from the other errors, which go through the usual store mapping.
Result<json::Value, api::Failure> archive_change(const std::filesystem::path& root, std::string_view pid,
                                                 std::string_view rid) {
  std::optional<std::string> refused;
  auto r = archive_inner(root, pid, rid, refused);
  // Has to come before the test of r, because a refusal also returns an error there and would
  // otherwise lose its 409.
  if (refused) return std::unexpected(api::error_body(409, std::move(*refused)));
  if (!r) return std::unexpected(api::Failure(api::store_error_response(std::move(r.error()))));
  return std::move(*r);
}

namespace {

Result<json::Value, Err> archive_inner(const std::filesystem::path& root, std::string_view pid, std::string_view rid,
                                       std::optional<std::string>& refused) {
  const std::string id(rid);
  auto change = get(root, pid, "changes", rid);
  if (!change) {
    // Tells a missing collection from a missing record by the words of the error text, so the hint
    // below depends on that wording staying the same.
    if (change.error().kind == Err::Kind::NotFound && change.error().text.find("no collection") != std::string::npos)
      return Failure(not_found("this project declares no `changes` collection — apply the coding preset or declare "
                               "one with PATCH /api/projects/:id/collections"));
    return Failure(change.error());
  }
  // Static, because fields may point at it for the rest of the call.
  static const json::Value kNoFields = json::Value(json::Object{});
  const json::Value* fields = change->find("fields");
  if (!fields || !fields->is_object()) fields = &kNoFields;
  const json::Value* st = fields->find("status");
  // A change without a text status is treated as a draft, which only affects the advice.
  const std::string status = st && st->is_string() ? st->as_string() : "draft";
  std::size_t n = 0;
  if (const auto* r = fields->find("result"); r && r->is_object())
    if (const auto* a = r->find("applied"); a && a->is_array()) n = a->as_array().size();
  // The count catches a run that failed halfway: its status never moved, but its result lists the
  // sections that landed.
  if (n > 0 || status == "archived" || status == "applied") {
    refused = "change " + id + " is " + status + " and its result already lists " + std::to_string(n) +
              " applied section(s) — applying it again would add the same sections twice; write a new change for "
              "what is still wanted";
    return Failure(bad_request(*refused));
  }
  std::optional<std::string> advice;
  // Any status other than approved gets here with a note for the answer and goes on; nothing is
  // refused for it.
  if (status != "approved")
    advice = "change " + id + " is " + status +
             ": the Changes list would want it approved first. It is applied anyway; this is advice, not a gate "
             "(50.60-D02)";
  auto delta = parse_delta_archive(fields->find("delta"));
  if (!delta) return Failure(delta.error());
  auto ids = section_ids_archive(root, pid);
  if (!ids) return Failure(store_error(ids.error().text));
  auto has = [&](const std::string& s) { return std::find(ids->begin(), ids->end(), s) != ids->end(); };
  // Checks the names in a pass of its own, before any write. An item therefore cannot refer to a
  // section that an earlier item of the same delta creates.
  for (std::size_t i = 0; i < delta->size(); ++i) {
    const auto& d = (*delta)[i];
    // An add may leave out its anchor, while a modify has had its sectionId checked in parsing.
    const auto& named = d.add ? d.after : d.section_id;
    if (named && !has(*named))
      return Failure(bad_request("delta[" + std::to_string(i) + "] names PRD section '" + *named +
                                 "', which does not exist — GET /c/prd lists them"));
  }

  json::Array applied;
  for (std::size_t i = 0; i < delta->size(); ++i) {
    const auto& d = (*delta)[i];
    Result<void, Err> wrote;
    if (!d.add) {
      json::Object patch_req;
      if (d.title) patch_req.push_back("title", *d.title);
      if (d.body) patch_req.push_back("body", *d.body);
      // The level is a field of the record, so it goes inside fields, while title and body sit at
      // the top.
      if (d.level) patch_req.push_back("fields", json::Object{{"level", json::Value(*d.level)}});
      if (auto r = patch(root, pid, "prd", *d.section_id, patch_req); !r) wrote = Failure(r.error());
      else applied.emplace_back(*d.section_id);
    } else {
      json::Object req;
      req.push_back("title", *d.title);
      if (d.body) req.push_back("body", *d.body);
      // An add without a level becomes level 2.
      req.push_back("fields", json::Object{{"level", json::Value(d.level.value_or(2))}});
      auto made = create(root, pid, "prd", req);
      if (!made) {
        wrote = Failure(made.error());
      } else {
        const json::Value* new_id = made->find("id");
        const std::string nid = new_id && new_id->is_string() ? new_id->as_string() : "";
        if (d.after) {
          // The list is read again for each placed add, since earlier items may have shifted the
          // positions.
          auto now_ids = section_ids_archive(root, pid);
          if (!now_ids) {
            wrote = Failure(now_ids.error());
          } else {
            // The new section is taken out before counting, so the position is one among the
            // others: with A, B, C and the new N, after A finds index 0 and asks for 1. An anchor
            // that has vanished by now causes no move and no error.
            std::erase(*now_ids, nid);
            if (auto k = std::find(now_ids->begin(), now_ids->end(), *d.after); k != now_ids->end())
              if (auto m = move_to(root, pid, "prd", nid, static_cast<std::uint64_t>(k - now_ids->begin()) + 1); !m)
                wrote = Failure(m.error());
          }
        }
        // Listed even when the move failed, because the section exists by then and a second run
        // would create it again.
        applied.emplace_back(nid);
      }
    }
    if (!wrote) {
      // Records how far the run came before giving up. If the modify at index 2 fails after two
      // items landed, failedAt is 2 and applied holds two ids. The outcome of this patch is
      // dropped, so that the caller hears of the first failure.
      const std::string reason = error_text_archive(wrote.error());
      json::Object result{{"applied", json::Value(applied)},
                          {"failedAt", json::Value(static_cast<std::uint64_t>(i))},
                          {"error", json::Value(reason)},
                          {"at", json::Value(time::now_rfc3339())}};
      (void)patch(root, pid, "changes", rid, json::Object{{"fields", json::Object{{"result", json::Value(std::move(result))}}}});
      std::vector<std::string> names;
      for (const auto& a : applied) names.push_back(a.as_string());
      return Failure(store_error("delta[" + std::to_string(i) + "] failed after " + std::to_string(applied.size()) +
                                 " item(s) were applied (" + (names.empty() ? "nothing to undo" : text::join(names)) +
                                 "): " + reason + " — the change keeps its status (" + status +
                                 ") and fields.result says what landed; it will not be applied a second time, so write "
                                 "a new change for the rest"));
    }
  }
  // Status and result go out in a single patch, so an archived change carries the list of sections
  // it touched.
  json::Object result{{"applied", json::Value(applied)}, {"at", json::Value(time::now_rfc3339())}};
  auto done = patch(root, pid, "changes", rid,
                    json::Object{{"fields", json::Object{{"status", json::Value("archived")},
                                                         {"result", json::Value(std::move(result))}}}});
  if (!done) return Failure(done.error());
  // Taken from the stored record and not from the local list, so the answer shows what was saved;
  // it stays null if the record has no such list.
  json::Value applied_out(nullptr);
  if (const auto* f = done->find("fields"))
    if (const auto* r = f->find("result"))
      if (const auto* a = r->find("applied")) applied_out = *a;
  json::Object o;
  o.push_back("record", *done);
  o.push_back("applied", std::move(applied_out));
  // Present only when the change was not approved beforehand, so a client can test for the key.
  if (advice) o.push_back("gateAdvice", std::move(*advice));
  return json::Value(std::move(o));
}

}  // namespace

}  // namespace rez::collections
