/*
 * Builds the typed content of one project from its database rows. Documents are decoded first and
 * wrapped in an error naming the part, so the first unreadable one ends the whole conversion,
 * while a changelog row, artifact or asset that cannot be kept adds to the notes and the run goes
 * on. Parts stored under a name fall back to an empty document when no row exists. The changelog
 * leaves here as plain entries; numbering them as records is a separate step, since the caller
 * supplies the first number.
 */
#include "upgrade/from_pg/content.hpp"

#include "base/json/record.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/tasks/doc.hpp"
#include "store/text/names.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::from_pg {

namespace {

using Failure = std::unexpected<std::string>;

// A stored document read as its type: "stored document is not readable: {}".
template <class T>
Result<T, std::string> stored_doc_from_value(const json::Value& v) {
  // Just the message of the decoding error is kept, so that callers can put it in brackets after
  // the name of the part.
  auto r = db::decode_doc<T>(v);
  if (!r) return Failure(std::move(r.error().message));
  return std::move(*r);
}

// The run state as the state document reads it, written back in its form.
Result<json::Value, std::string> state_from_value(const json::Value& v) {
  auto s = stored_doc_from_value<project_state::ProjectState>(v);
  if (!s) return Failure(s.error());
  // The result is built from the decoded state and not from the row, so it has the shape the type
  // writes.
  return json::to_value(*s);
}

// The checks document: an object with `runs` (a list) and `next` (a whole
// number), both optional.
Result<json::Value, std::string> checks_from_value(const json::Value& v) {
  const auto* o = v.get_object();
  if (!o) return Failure(db::unreadable_doc("invalid type: expected struct ChecksDoc"));
  // A null `runs` passes like an absent one; a value of another type, such as 3, is refused.
  if (const auto* runs = o->find("runs"); runs && !runs->is_array() && !runs->is_null())
    return Failure(db::unreadable_doc("runs: invalid type: expected a sequence"));
  // `n` only serves the type test below; the number read into it is not used.
  std::uint64_t n = 0;
  if (const auto* next = o->find("next"); next && !next->is_null() && !next->get_u64(n))
    return Failure(db::unreadable_doc("next: invalid type: expected u64"));
  // The document goes back whole and unchanged, so members other than the two tested ones survive,
  // unlike in the run state.
  return v;
}

// A part document by its row name: the part's empty document when the rows
// hold none.
template <class T>
Result<T, std::string> doc_from_rows(const std::string& label, const ProjectRows& rows, const char* part) {
  auto it = rows.parts.find(part);
  // Only an absent row gives the empty document. A row that is there but does not decode is an
  // error, so damaged data is not mistaken for no data.
  if (it == rows.parts.end()) return T{};
  auto d = stored_doc_from_value<T>(it->second);
  if (!d) return Failure(label + " in the database is not readable (" + d.error() + ")");
  return std::move(*d);
}

}  // namespace

Result<upgrade::ProjectContent, std::string> content_from_rows(const ProjectRows& rows) {
  upgrade::ProjectContent c;
  auto project = stored_doc_from_value<project::Project>(rows.doc);
  if (!project) return Failure("the project document in the database is not readable (" + project.error() + ")");
  c.project = std::move(*project);

  for (const auto& [name, value] : rows.records) {
    // The name is tested before the document is decoded. A bad name ends the conversion and is not
    // just noted, because dropping it would lose a whole collection.
    if (!store::is_valid_id(name))
      return Failure("the records collection '" + name +
                     "' is not an id this layout can use (lowercase letters, digits, - and _)");
    auto doc = stored_doc_from_value<records::RecordsDoc>(value);
    if (!doc) return Failure("the " + name + " records in the database is not readable (" + doc.error() + ")");
    c.collections.push_back({name, std::move(*doc)});
  }

  // The sequence number is dropped and only the order is kept. With rows 1, 2 and 3 where row 2 is
  // a number, the entries of 1 and 3 become neighbours and later get consecutive ids.
  for (const auto& [seq, entry] : rows.changelog) {
    (void)seq;
    if (entry.is_object()) c.changelog.push_back(entry);
    else ++c.changelog_left_out;
  }
  // Left changelog rows share one note with their count, while each left artifact or asset gets a
  // note of its own.
  if (c.changelog_left_out > 0)
    c.notes.push_back(std::to_string(c.changelog_left_out) + " changelog row(s) are not JSON objects and were left");

  for (const auto& [path, text] : rows.artifacts) {
    if (store::is_safe_rel_path(path)) c.texts.push_back({path, text});
    else c.notes.push_back("the artifact '" + path + "' is not a path a project folder can hold and was left");
  }
  for (const auto& [name, bytes] : rows.assets) {
    // Two dots are refused anywhere in the name, so "a..b" is left as well as "..".
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
      c.notes.push_back("the asset '" + name + "' is not a plain file name and was left");
    else c.assets.emplace_back(name, bytes);
  }

  auto tasks = doc_from_rows<tasks::Doc>("the tasks", rows, "tasks");
  if (!tasks) return Failure(tasks.error());
  // The tasks document is spread over three fields of the content; the parts after it move over
  // whole.
  c.tasks = std::move(tasks->tasks);
  c.next = tasks->next;
  c.migrated = std::move(tasks->migrated);
  auto edges = doc_from_rows<edges::EdgeDoc>("the dependencies", rows, "edges");
  if (!edges) return Failure(edges.error());
  c.edges = std::move(*edges);
  auto prd = doc_from_rows<layout::PrdDoc>("the PRD", rows, "prd");
  if (!prd) return Failure(prd.error());
  c.prd = std::move(*prd);
  auto scope = doc_from_rows<layout::ScopeDoc>("the scope cards", rows, "scope");
  if (!scope) return Failure(scope.error());
  c.scope = std::move(*scope);
  auto brainstorm = doc_from_rows<layout::BrainstormDoc>("the brainstorm", rows, "brainstorm");
  if (!brainstorm) return Failure(brainstorm.error());
  c.brainstorm = std::move(*brainstorm);
  auto comments = doc_from_rows<layout::CommentsDoc>("the comments", rows, "comments");
  if (!comments) return Failure(comments.error());
  c.comments = std::move(*comments);
  auto attachments = doc_from_rows<layout::AttachmentsDoc>("the attachments", rows, "attachments");
  if (!attachments) return Failure(attachments.error());
  c.attachments = std::move(*attachments);
  auto handoffs = doc_from_rows<layout::HandoffDoc>("the handoffs", rows, "handoffs");
  if (!handoffs) return Failure(handoffs.error());
  c.handoffs = std::move(*handoffs);
  auto tree = doc_from_rows<upgrade::FilesTree>("the Files tab", rows, "tree");
  if (!tree) return Failure(tree.error());
  c.files = std::move(*tree);
  // State and checks have no empty document to fall back on: without a row the field stays as it
  // was created.
  if (rows.state) {
    auto state = state_from_value(*rows.state);
    if (!state) return Failure("the run state in the database is not readable (" + state.error() + ")");
    c.state = std::move(*state);
  }
  // The recipe is copied as it stands, with no test of its form.
  c.recipe = rows.recipe;
  if (rows.checks) {
    auto checks = checks_from_value(*rows.checks);
    if (!checks) return Failure("the checks in the database are not readable (" + checks.error() + ")");
    c.checks = std::move(*checks);
  }
  return c;
}

std::vector<json::Value> changelog_records(const std::vector<json::Value>& entries, std::uint64_t start) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json::Value v = changelog_fields(entries[i]);
    std::string id = std::to_string(start + i);
    // With start 7 the sixth entry gets 7 + 5 = 12, padded to "00000012". Up to 99999999 the ids
    // therefore sort as text in number order; a longer number is kept uncut.
    if (id.size() < 8) id.insert(0, 8 - id.size(), '0');
    // The id is added before the conversion below, so it is put in record form along with the
    // other fields.
    v.as_object().push_back("id", json::Value(std::move(id)));
    out.push_back(upgrade::record_value(v));
  }
  return out;
}

}  // namespace rez::from_pg
