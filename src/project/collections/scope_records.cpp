// Scope cards: the scope document's locked changes and the record
// operations of the collection "scope".
#include <algorithm>

#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/views.hpp"
#include "project/project_store/project.hpp"
#include "v2/collections/collections.hpp"
#include "v2/layout/parts.hpp"

namespace rez::collections {

namespace {

using layout::ScopeDoc;
using item_file::ScopeCard;

// The names a request may use under `fields`. The title is not among them because create and patch
// read it from the request itself. Patch also uses this list to decide whether a request asks for
// a change at all.
constexpr std::array<std::string_view, 3> SCOPE_FIELDS = {"body", "facet", "status"};

// A failed save is announced all the same: views reload and find the
// document as it still is.
Result<void, std::string> save_scope(const fs::path& root, std::string_view id, const ScopeDoc& doc, bool from_store) {
  // The lambda gathers both ways of saving and their early returns into one result, so the failure
  // notice below needs a single place. A store project hands over the cards and the seeded flag, a
  // plain one writes the whole document to scope.json.
  auto saved = [&]() -> Result<void, std::string> {
    if (!from_store) return doc_store::save_plain(root, id, "scope.json", json::to_value(doc));
    auto h = doc_store::folder_store(root, id);
    if (!h) return std::unexpected(h.error());
    return v2_project::save_part<ScopeCard>(**h, doc.cards, doc.seeded);
  }();
  if (!saved) note_project_write(root, id, "scope");
  return saved;
}

// Binds the scope document's load and save to the shared locked write. R is what the change hands
// back to its caller, such as the new card or the new order of ids.
template <class R, class Change>
RecordResult<R> write_scope(const fs::path& root, std::string_view id, Change&& change) {
  return doc_store::locked_write<ScopeDoc, R>(root, id, "scope", "scope.json", &load_scope, &save_scope,
                                              std::forward<Change>(change));
}

// Reads the loaded document's cards and its `next`, so it has to run inside a write_scope change,
// before the new card is pushed.
std::string new_card_id(ScopeDoc& doc, bool from_store) {
  return doc_store::new_record_id("scope", from_store, doc.next, doc.cards, [](const ScopeCard& c) { return c.id; });
}

// For callers whose error is a plain string: the kind of the error is lost there, so a conflict is
// kept recognisable as the fixed word "conflict".
std::string text_error(const RecordError& e) { return e.kind == RecordError::Kind::Conflict ? "conflict" : e.text; }

}  // namespace

Result<std::optional<std::string>, std::string> scope_import_scoping(const fs::path& root,
                                                                     std::string_view project_id) {
  auto out = write_scope<std::optional<std::string>>(
      root, project_id, [](ScopeDoc& doc, bool from_store) -> RecordResult<std::optional<std::string>> {
        // Checked again under the lock, because seed_scope looks at the flag before the lock is
        // taken. Of two callers that both got past that look, the later one finds the flag set and
        // gets an empty optional, which is success without a card.
        if (doc.seeded) return std::optional<std::string>{};
        // Set in the same change that adds the card. scope_delete leaves the flag alone, so
        // deleting the imported card does not bring it back.
        doc.seeded = true;
        ScopeCard c;
        c.id = new_card_id(doc, from_store);
        c.title = "Imported scoping";
        c.body =
            "The original scoping dump lives in the `scoping.md` artifact — read it with `rez_read_artifact`. It is "
            "never rewritten from here; split it into one card per concern and mark this one `consolidated` when "
            "nothing is left in it.";
        c.facet = "other";
        c.status = "raw";
        // No updated_at is set here, so the conflict check in scope_patch_card does not apply to
        // this card until its first patch.
        c.created_at = time::now_rfc3339();
        doc.cards.push_back(c);
        return std::optional<std::string>(c.id);
      });
  if (!out) return std::unexpected(text_error(out.error()));
  return std::move(*out);
}

// Stores facet and status as given; checking them against the allowed values is the caller's part,
// as scope_create does. The journal entry is left to the caller too.
Result<item_file::ScopeCard, std::string> scope_append_card(const fs::path& root, std::string_view project_id,
                                                            std::string title, std::string facet, std::string status,
                                                            std::optional<std::string> body) {
  auto out = write_scope<ScopeCard>(root, project_id, [&](ScopeDoc& doc, bool from_store) -> RecordResult<ScopeCard> {
    ScopeCard c;
    c.id = new_card_id(doc, from_store);
    // The arguments are moved out through the reference capture, so this change can run only once
    // per call.
    c.title = std::move(title);
    c.body = std::move(body);
    c.facet = std::move(facet);
    c.status = std::move(status);
    c.created_at = time::now_rfc3339();
    // A later patch compares its baseUpdatedAt with this stamp.
    c.updated_at = now_rfc3339_micros();
    doc.cards.push_back(c);
    return c;
  });
  if (!out) return std::unexpected(text_error(out.error()));
  return std::move(*out);
}

// Everything in the request is checked before the first write, so a refused request leaves the
// scope as it was. Then come the seeding, the new card and the journal entry, in that order.
RecordResult<json::Value> scope_create(const fs::path& root, std::string_view project_id, const json::Value& request) {
  const std::optional<std::string> title = create_title(request);
  if (!title) return std::unexpected(bad_request("title is required — the concern this card is about, in one line"));
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  if (auto known = check_known_fields(*fields, SCOPE_FIELDS); !known) return std::unexpected(known.error());
  auto facet = read_enum_field(*fields, "facet", SCOPE_FACETS);
  if (!facet) return std::unexpected(facet.error());
  auto status = read_enum_field(*fields, "status", SCOPE_STATUSES);
  if (!status) return std::unexpected(status.error());
  auto body = read_create_body(*fields, request);
  if (!body) return std::unexpected(body.error());
  // Must come before the append: seeding is skipped once the document holds a card, so a card
  // added first would keep the scoping artifact from being imported.
  if (auto seeded = planning::seed_scope(root, project_id); !seeded) return std::unexpected(store_error(seeded.error()));
  // A request with only a title ends up as facet "other" and status "raw".
  auto card = scope_append_card(root, project_id, *title, facet->value_or("other"), status->value_or("raw"), *body);
  if (!card) return std::unexpected(store_error(card.error()));
  // Needs the id that the append assigned, so it follows the save. An error here does not take the
  // card back.
  if (auto j = doc_store::journal(root, project_id, "record_create", change_details("scope", card->id)); !j)
    return std::unexpected(j.error());
  return scope_card_view(*card);
}

// `collection` serves only the wording of the not-found error; the journal entry names "scope"
// itself.
RecordResult<json::Value> scope_patch_card(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  // Comes before the unknown-field check, so a request with nothing usable gets the list of what
  // is accepted. One that mixes `status` with an unknown name passes here and is stopped by the
  // next check.
  if (!request.find("title") && !request.find("body") && !has_any(*fields, SCOPE_FIELDS))
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: title, fields.{body, facet, status} (body is also taken at the "
        "top level, and baseUpdatedAt guards against concurrent edits)"));
  if (auto known = check_known_fields(*fields, SCOPE_FIELDS); !known) return std::unexpected(known.error());
  auto title = read_title(request);
  if (!title) return std::unexpected(title.error());
  auto facet = read_enum_field(*fields, "facet", SCOPE_FACETS);
  if (!facet) return std::unexpected(facet.error());
  auto status = read_enum_field(*fields, "status", SCOPE_STATUSES);
  if (!status) return std::unexpected(status.error());
  auto body = read_patch_body(*fields, request);
  if (!body) return std::unexpected(body.error());
  const json::Value* base = request.find("baseUpdatedAt");
  // Null when the request has no baseUpdatedAt, which turns the conflict check off.
  const std::string* base_text = base ? base->get_string() : nullptr;

  auto card = write_scope<ScopeCard>(root, project_id, [&](ScopeDoc& doc, bool) -> RecordResult<ScopeCard> {
    auto it = std::find_if(doc.cards.begin(), doc.cards.end(), [&](const ScopeCard& c) { return c.id == record_id; });
    if (it == doc.cards.end()) return std::unexpected(no_record(record_id, collection));
    // Compared inside the locked change, so against the card as stored now, and as text, not as
    // points in time. The refusal carries the current card and comes before the first assignment,
    // so no half-applied patch is left in the document.
    if (base_text && it->updated_at && *it->updated_at != *base_text)
      return std::unexpected(conflict(scope_card_view(*it)));
    // The outer result was checked above; the inner optional tells whether the request gave a
    // value. A missing one leaves the card's own value in place.
    if (*title) it->title = **title;
    body->apply(it->body);
    if (*facet) it->facet = **facet;
    if (*status) it->status = **status;
    // Renewed even when the new values equal the old ones, so a stamp read before this patch no
    // longer matches.
    it->updated_at = now_rfc3339_micros();
    return *it;
  });
  if (!card) return std::unexpected(card.error());
  if (auto j = doc_store::journal(root, project_id, "record_patch", change_details("scope", record_id)); !j)
    return std::unexpected(j.error());
  return scope_card_view(*card);
}

RecordResult<void> scope_delete(const fs::path& root, std::string_view project_id, std::string_view record_id) {
  // The bool carries no information; it fills the result type that write_scope needs. An id that
  // matches no card is an error, not a silent success.
  auto done = write_scope<bool>(root, project_id, [&](ScopeDoc& doc, bool) -> RecordResult<bool> {
    if (std::erase_if(doc.cards, [&](const ScopeCard& c) { return c.id == record_id; }) == 0)
      return std::unexpected(no_record(record_id, "scope"));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return doc_store::journal(root, project_id, "record_delete", change_details("scope", record_id));
}

// `to` counts positions in the list without the moved card. The result is the full order of ids
// after the move.
RecordResult<Order> scope_move(const fs::path& root, std::string_view project_id, std::string_view record_id,
                               std::uint64_t to) {
  auto order = write_scope<Order>(root, project_id, [&](ScopeDoc& doc, bool) -> RecordResult<Order> {
    auto it = std::find_if(doc.cards.begin(), doc.cards.end(), [&](const ScopeCard& c) { return c.id == record_id; });
    if (it == doc.cards.end()) return std::unexpected(no_record(record_id, "scope"));
    // Taken out before the erase, which invalidates the iterator.
    ScopeCard c = std::move(*it);
    doc.cards.erase(it);
    // Clamped to the shortened list. With A B C D, moving A to 2 leaves B C D and then gives B C A
    // D; a `to` of 99 becomes 3, the end.
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(to, doc.cards.size()));
    doc.cards.insert(doc.cards.begin() + at, std::move(c));
    Order ids;
    for (const auto& x : doc.cards) ids.push_back(x.id);
    return ids;
  });
  if (!order) return std::unexpected(order.error());
  // The journal gets the position as asked for, not the clamped one.
  json::Value args = change_details("scope", record_id);
  args.as_object().push_back("to", to);
  if (auto j = doc_store::journal(root, project_id, "record_move", args); !j) return std::unexpected(j.error());
  return std::move(*order);
}

}  // namespace rez::collections

namespace rez::planning {

Result<void, std::string> seed_scope(const std::filesystem::path& root, std::string_view project_id) {
  auto scope = collections::load_scope(root, project_id);
  if (!scope) return std::unexpected(scope.error());
  // A scope that already has cards counts as started and gets no import, even if the flag was
  // never set.
  if (scope->doc.seeded || !scope->doc.cards.empty()) return {};
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(p.error().message);
  // Without the artifact the flag stays unset, so a later call can still import a scoping.md that
  // has appeared since.
  if (std::none_of(p->artifacts.begin(), p->artifacts.end(),
                   [](const project::Artifact& a) { return a.path == "scoping.md"; }))
    return {};
  auto id = collections::scope_import_scoping(root, project_id);
  if (!id) return std::unexpected(id.error());
  // Another caller imported it in between; returning here avoids a second journal entry for one
  // card.
  if (!*id) return {};
  json::Value args = collections::change_details("scope", **id);
  // Tells this entry apart from the "record_create" that scope_create writes.
  args.as_object().push_back("origin", "seed");
  if (auto ok = changelog::append(root, project_id, "record_create", args); !ok)
    return std::unexpected(ok.error().message);
  return {};
}

}  // namespace rez::planning
