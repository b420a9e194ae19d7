// Brainstorm questions: the record operations of the collection
// "brainstorm", each a locked read-change-write of the brainstorm document.
#include <algorithm>

#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/views.hpp"
#include "v2/collections/collections.hpp"
#include "v2/layout/parts.hpp"

namespace rez::collections {

namespace {

using item_file::BrainstormQuestion;
using layout::BrainstormDoc;

// Create and patch check the request before write_brainstorm is entered; the lambda passed to it
// then works on the loaded document, and its error ends the operation before anything is
// journalled. The same lambdas serve both storage forms, and save_brainstorm picks the form from
// from_store. The order of doc.questions is the order of the collection, so a create appends and a
// move re-places one element. These five names are the fields a request may carry; title stands
// beside them at the top level.
constexpr std::array<std::string_view, 5> BRAINSTORM_FIELDS = {"round", "body", "status", "deferReason", "bankId"};

// A plain project gets the whole document as brainstorm.json. A store-backed one is handed
// doc.questions alone, so a change to another member of the document, such as next, is not passed
// on there.
Result<void, std::string> save_brainstorm(const fs::path& root, std::string_view id, const BrainstormDoc& doc,
                                          bool from_store) {
  if (!from_store) return doc_store::save_plain(root, id, "brainstorm.json", json::to_value(doc));
  auto h = doc_store::folder_store(root, id);
  if (!h) return std::unexpected(h.error());
  return v2_project::save_part<BrainstormQuestion>(**h, doc.questions);
}

// R is what the lambda carries out of the locked section: a copy of the question, a bool for a
// delete, the ids for a move. Callers build their answer from that copy and do not touch the
// document afterwards.
template <class R, class Change>
RecordResult<R> write_brainstorm(const fs::path& root, std::string_view id, Change&& change) {
  return doc_store::locked_write<BrainstormDoc, R>(root, id, "brainstorm", "brainstorm", &load_brainstorm,
                                                   &save_brainstorm, std::forward<Change>(change));
}

// The rounds a question may belong to: the built-in ones until a question
// bank declares its own.
Words rounds() { return BRAINSTORM_ROUNDS; }

// Gives end() for an unknown id, so callers compare before they dereference. The iterator is
// invalid once an element is erased at or before it, or the vector grows.
std::vector<BrainstormQuestion>::iterator find_question(BrainstormDoc& doc, std::string_view id) {
  return std::find_if(doc.questions.begin(), doc.questions.end(),
                      [&](const BrainstormQuestion& q) { return q.id == id; });
}

}  // namespace

// Title and round must be given; a missing status becomes "open". The checks run one by one and
// the first failure is the answer, before the document is loaded.
RecordResult<json::Value> brainstorm_create(const fs::path& root, std::string_view project_id,
                                            const json::Value& request) {
  const std::optional<std::string> title = create_title(request);
  if (!title) return std::unexpected(bad_request("title is required — the question, in one line"));
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  if (auto known = check_known_fields(*fields, BRAINSTORM_FIELDS); !known) return std::unexpected(known.error());
  auto round = read_enum_field(*fields, "round", rounds());
  if (!round) return std::unexpected(round.error());
  // round has two layers: the outer one failed above on an unreadable value, the inner one is
  // empty when the field was left out. A request with just a title passes the first test and is
  // stopped here.
  if (!*round) return std::unexpected(bad_request("fields.round is required — one of: " + join(rounds())));
  auto status = read_enum_field(*fields, "status", BRAINSTORM_STATUSES);
  if (!status) return std::unexpected(status.error());
  auto defer = opt_str_field(*fields, "deferReason");
  if (!defer) return std::unexpected(defer.error());
  auto bank = opt_str_field(*fields, "bankId");
  if (!bank) return std::unexpected(bank.error());
  auto body = read_create_body(*fields, request);
  if (!body) return std::unexpected(body.error());

  auto q = write_brainstorm<BrainstormQuestion>(
      root, project_id, [&](BrainstormDoc& doc, bool from_store) -> RecordResult<BrainstormQuestion> {
        BrainstormQuestion n;
        // The id depends on the counter and questions of the loaded document, so it is made inside
        // the locked write; two creates working from the same state could otherwise arrive at the
        // same id.
        n.id = doc_store::new_record_id("bq", from_store, doc.next, doc.questions,
                                        [](const BrainstormQuestion& x) { return x.id; });
        n.title = *title;
        n.body = *body;
        n.round = **round;
        n.status = status->value_or("open");
        n.defer_reason = *defer;
        n.bank_id = *bank;
        n.created_at = time::now_rfc3339();
        // updated_at takes the finer stamp because patches compare it with baseUpdatedAt, and a
        // coarser one could be equal for two quick writes.
        n.updated_at = now_rfc3339_micros();
        doc.questions.push_back(n);
        return n;
      });
  if (!q) return std::unexpected(q.error());
  // Journalled after the write has succeeded, so the journal does not name a question that was
  // refused or failed to save.
  if (auto j = doc_store::journal(root, project_id, "record_create", change_details("brainstorm", q->id)); !j)
    return std::unexpected(j.error());
  return brainstorm_question_view(*q);
}

// Fields left out keep their stored value. Everything that can be judged from the request alone is
// refused first; the lookup of the record and the comparison with baseUpdatedAt need the stored
// state and wait for the lock.
RecordResult<json::Value> brainstorm_patch(const fs::path& root, std::string_view project_id,
                                           std::string_view collection, std::string_view record_id,
                                           const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  // Comes before the check for unknown names, so fields holding just an unknown name get this list
  // of accepted ones. baseUpdatedAt by itself changes nothing and is refused here as well.
  if (!request.find("title") && !request.find("body") && !has_any(*fields, BRAINSTORM_FIELDS))
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: title, fields.{round, body, status, deferReason, bankId} (body "
        "is also taken at the top level, and baseUpdatedAt guards against concurrent edits)"));
  if (auto known = check_known_fields(*fields, BRAINSTORM_FIELDS); !known) return std::unexpected(known.error());
  // bankId is among the known fields because a create accepts it, so it passes the check above and
  // needs its own refusal.
  if (fields->contains("bankId"))
    return std::unexpected(bad_request(
        "bankId records which question-bank entry this came from and cannot be changed —              delete the "
        "question and add it again if it is genuinely a different one"));
  auto title = read_title(request);
  if (!title) return std::unexpected(title.error());
  auto body = read_patch_body(*fields, request);
  if (!body) return std::unexpected(body.error());
  auto round = read_enum_field(*fields, "round", rounds());
  if (!round) return std::unexpected(round.error());
  auto status = read_enum_field(*fields, "status", BRAINSTORM_STATUSES);
  if (!status) return std::unexpected(status.error());
  // Presence is kept apart from the value: an empty defer alone would not tell a field left out
  // from one given without a text.
  const bool defer_given = fields->contains("deferReason");
  auto defer = opt_str_field(*fields, "deferReason");
  if (!defer) return std::unexpected(defer.error());
  const json::Value* base = request.find("baseUpdatedAt");
  const std::string* base_text = base ? base->get_string() : nullptr;

  auto q = write_brainstorm<BrainstormQuestion>(
      root, project_id, [&](BrainstormDoc& doc, bool) -> RecordResult<BrainstormQuestion> {
        auto it = find_question(doc, record_id);
        if (it == doc.questions.end()) return std::unexpected(no_record(record_id, collection));
        // Compared under the lock, so two patches on one updatedAt cannot
        // both be applied.
        if (base_text && it->updated_at && *it->updated_at != *base_text)
          return std::unexpected(conflict(brainstorm_question_view(*it)));
        bool rewritten = false;
        if (*title) {
          it->title = **title;
          rewritten = true;
        }
        // apply reports whether it touched the body; together with a given title this decides
        // below whether the question counts as rewritten.
        if (body->apply(it->body)) rewritten = true;
        if (*round) it->round = **round;
        // A given status wins. Otherwise rewriting a resolved question reopens it: a patch with
        // just a title turns "resolved" into "open", while the same patch with status "resolved"
        // keeps it. A new round or deferReason does not reopen.
        if (*status)
          it->status = **status;
        else if (rewritten && it->status == "resolved")
          it->status = "open";
        if (defer_given) it->defer_reason = *defer;
        it->updated_at = now_rfc3339_micros();
        return *it;
      });
  if (!q) return std::unexpected(q.error());
  if (auto j = doc_store::journal(root, project_id, "record_patch", change_details("brainstorm", record_id)); !j)
    return std::unexpected(j.error());
  return brainstorm_question_view(*q);
}

RecordResult<void> brainstorm_delete(const fs::path& root, std::string_view project_id, std::string_view collection,
                                     std::string_view record_id) {
  auto done = write_brainstorm<bool>(root, project_id, [&](BrainstormDoc& doc, bool) -> RecordResult<bool> {
    // Looked up first because erase_if on an unknown id would remove nothing and still look like
    // success.
    if (find_question(doc, record_id) == doc.questions.end()) return std::unexpected(no_record(record_id, collection));
    std::erase_if(doc.questions, [&](const BrainstormQuestion& q) { return q.id == record_id; });
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return doc_store::journal(root, project_id, "record_delete", change_details("brainstorm", record_id));
}

// The target index counts positions after the question has been taken out. With a, b, c, d, moving
// a to 2 leaves b, c, d and then gives b, c, a, d.
RecordResult<Order> brainstorm_move(const fs::path& root, std::string_view project_id, std::string_view collection,
                                    std::string_view record_id, std::uint64_t to) {
  auto order = write_brainstorm<Order>(root, project_id, [&](BrainstormDoc& doc, bool) -> RecordResult<Order> {
    auto it = find_question(doc, record_id);
    if (it == doc.questions.end()) return std::unexpected(no_record(record_id, collection));
    // Moved into a local before the erase, which destroys the element and invalidates the
    // iterator.
    BrainstormQuestion q = std::move(*it);
    doc.questions.erase(it);
    // Clamped to the end: with three questions left, to = 99 becomes 3. The minimum is taken
    // unsigned, before the signed cast, so a huge value cannot turn into a negative offset.
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(to, doc.questions.size()));
    doc.questions.insert(doc.questions.begin() + at, std::move(q));
    Order ids;
    for (const auto& x : doc.questions) ids.push_back(x.id);
    return ids;
  });
  if (!order) return std::unexpected(order.error());
  json::Value args = change_details("brainstorm", record_id);
  // The journal keeps the index as requested, not the clamped one.
  args.as_object().push_back("to", to);
  if (auto j = doc_store::journal(root, project_id, "record_move", args); !j) return std::unexpected(j.error());
  return std::move(*order);
}

}  // namespace rez::collections
