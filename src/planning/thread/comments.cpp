/*
 * Keeps each project's comment thread in whichever of three stores the project uses and hides that
 * choice from callers. A change runs through `locked`: take the lock, choose the place, read,
 * apply the change in memory, write back to the same place and send the notice. `add` and `remove`
 * supply only the change, and an error from it ends the run before the write. `load` and `save`
 * use the same place, read and write steps without taking the lock. Inner helpers answer errors as
 * plain strings, which the public functions turn into the project's error type.
 */
#include "planning/thread/comments.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/bus/bus.hpp"
#include "storedb/db_client/db.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "v2/project/store.hpp"

namespace rez::comments {

namespace {

using item_file::Comment;
using layout::CommentsDoc;

constexpr const char* kTable = "rez.comments";

// Joins the id as it stands, so place_of has to run first: it checks the id before it answers with
// a place that leads here.
fs::path file_of(const fs::path& root, std::string_view id) { return root / std::string(id) / "comments.json"; }

// What comments.json holds: the thread, and whether a file that does not
// read as one still holds comments (a write must not replace them).
struct FileRead {
  CommentsDoc doc;
  std::optional<std::string> fault;
};

// A file that cannot be opened gives an empty thread, and so does one that does not read. `fault`
// is set only in the second case, and only if a JSON object with a non-empty `comments` list is
// found.
FileRead read_file(const fs::path& path) {
  FileRead out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto doc = json::read<CommentsDoc>(text);
  if (doc) {
    out.doc = std::move(*doc);
    return out;
  }
  if (auto v = json::parse(text); v && v->is_object())
    if (const json::Value* list = v->find("comments"); list && list->is_array() && !list->as_array().empty())
      out.fault = path.filename().string() + " holds comments that do not read (" + doc.error().message +
                  "); mend or move it before changing the thread";
  return out;
}

// Where the project's thread is kept, chosen once for a read-change-write:
// its folder store, else the database, else comments.json.
struct Place {
  // At most one of the two is set; with neither, the thread is in comments.json.
  std::optional<store::HandlePtr> folder;
  bool db = false;
};

Result<Place, std::string> place_of(const fs::path& root, std::string_view project_id) {
  auto h = v2_project::open_folder(root, project_id);
  // An error here means the folder could not be opened and ends the call. An empty handle only
  // means the project has no folder store, and the search goes on.
  if (!h) return std::unexpected(h.error().message);
  if (*h) return Place{std::move(*h), false};
  // From here on the id becomes a row key or part of a path, so one such as ../p1 is refused now.
  if (auto ok = project::validate_id(project_id); !ok) return std::unexpected(ok.error().message);
  return Place{std::nullopt, db::pool_present()};
}

// The thread and, for a write, the reason it may not be written.
Result<FileRead, std::string> read_at(const Place& at, const fs::path& root, std::string_view project_id) {
  if (at.folder) {
    auto doc = layout::comment_entries((*at.folder)->folder);
    if (!doc) return std::unexpected(doc.error());
    // A folder store has no counter, and `from_folder` tells `add` to number its comment without
    // one.
    doc->next = 0;
    doc->from_folder = true;
    return FileRead{std::move(*doc), std::nullopt};
  }
  if (at.db) {
    auto row = db::pg_rows_by_key(kTable, "project_id", std::string(project_id));
    if (!row) return std::unexpected(row.error().message);
    // No row yet is an empty thread; the first write creates the row through the upsert.
    if (!*row) return FileRead{};
    auto doc = db::decode_doc<CommentsDoc>(**row);
    if (!doc) return std::unexpected(doc.error().message);
    // Set from where the thread was read, whatever the stored document says.
    doc->from_folder = false;
    return FileRead{std::move(*doc), std::nullopt};
  }
  return read_file(file_of(root, project_id));
}

Result<void, std::string> write_at(const Place& at, const fs::path& root, std::string_view project_id,
                                   const CommentsDoc& doc) {
  // Only the comments go to a folder store. The database and the file get the whole document,
  // because `next` must survive between calls.
  if (at.folder) return v2_project::save_part<Comment>(**at.folder, doc.comments);
  if (at.db) {
    if (auto s = db::pg_upsert_by_key(kTable, "project_id", std::string(project_id), json::to_value(doc)); !s)
      return std::unexpected(s.error().message);
    return {};
  }
  const fs::path path = file_of(root, project_id);
  // With an error code, a folder that cannot be made comes back as a sentence instead of an
  // exception.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  auto w = store::atomic::write_one_moving(path, json::write_pretty(json::to_value(doc)));
  if (!w) return std::unexpected("write comments.json: " + w.error().text());
  return {};
}

// A write, then the notice that the project's comments changed (after a
// failed write too: open windows read again what is there).
Result<void, std::string> written_at(const Place& at, const fs::path& root, std::string_view project_id,
                                     const CommentsDoc& doc) {
  auto w = write_at(at, root, project_id, doc);
  bus::notify_project(std::string(project_id), "comments");
  return w;
}

// The thread's read-change-write under its lock; the change answers the
// result or a sentence, and a refused change writes nothing.
template <class R, class Change>
Result<R, std::string> locked(const fs::path& root, std::string_view project_id, Change&& change) {
  // Taken before the place is chosen and held until the function returns, so no other holder of
  // this lock can change the thread between the read and the write.
  auto lock = locks::write_lock_waiting(root, project_id, "comments");
  if (lock.refused()) return std::unexpected(lock.refusal());
  auto at = place_of(root, project_id);
  if (!at) return std::unexpected(at.error());
  auto read = read_at(*at, root, project_id);
  if (!read) return std::unexpected(read.error());
  // Checked here and not in read_at, so that `load` can still answer an empty thread while a
  // change is refused.
  if (read->fault) return std::unexpected(*read->fault);
  std::optional<bus::ChangeContext> noted;
  Result<R, std::string> out = change(read->doc, noted);
  if (!out) return out;
  // Declared outside the `if` so that it lasts through the write below, whose notice goes out
  // while the context is in force.
  std::optional<bus::ContextScope> scope;
  if (noted) scope.emplace(std::move(*noted));
  if (auto saved = written_at(*at, root, project_id, read->doc); !saved) return std::unexpected(saved.error());
  return out;
}

}  // namespace

Result<CommentsDoc> load(const fs::path& root, std::string_view project_id) {
  auto at = place_of(root, project_id);
  if (!at) return fail(std::move(at.error()));
  auto read = read_at(*at, root, project_id);
  if (!read) return fail(std::move(read.error()));
  return std::move(read->doc);
}

Status save(const fs::path& root, std::string_view project_id, const CommentsDoc& doc) {
  auto at = place_of(root, project_id);
  if (!at) {
    // written_at is not reached without a place, so its notice is sent from here.
    bus::notify_project(std::string(project_id), "comments");
    return fail(std::move(at.error()));
  }
  if (auto w = written_at(*at, root, project_id, doc); !w) return fail(std::move(w.error()));
  return {};
}

namespace {

// A request's caller other than the person (an agent grant, the terminal
// credential, the MCP tool) is bounded in the thread and withdraws only its
// own comments; the person's own calls, and calls outside a request, are not.
bool caller_is_bounded() {
  return actor::current_credential() != actor::Credential::None && !actor::caller_is_person();
}

}  // namespace

Result<Comment> add(const fs::path& root, std::string_view project_id, std::string_view target,
                    std::string_view body) {
  auto made = locked<Comment>(root, project_id,
                         [&](CommentsDoc& doc, std::optional<bus::ChangeContext>& noted) -> Result<Comment, std::string> {
    // One more number would wrap the counter to 0 and lead to ids used before. A folder store has
    // no counter to run out.
    if (!doc.from_folder && doc.next == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(std::string("the comment counter is spent"));
    Comment c;
    // Withdrawing does not lower the counter: after cmt_001 and cmt_002, with cmt_002 withdrawn,
    // the next comment is cmt_003.
    c.id = collections::doc_store::new_record_id("cmt", doc.from_folder, doc.next, doc.comments,
                                                 [](const Comment& x) { return x.id; });
    c.target = std::string(target);
    c.body = std::string(text::trim(body));
    c.author = actor::current_name();
    // Named before the count below, so callers without a name share one allowance.
    if (c.author.empty()) c.author = "unknown";
    c.at = time::now_rfc3339();
    // With 999 comments held one more is accepted; with 1000 it is refused. The number taken above
    // is not used up then, because a refused change is not saved.
    if (caller_is_bounded() &&
        std::ranges::count_if(doc.comments, [&](const Comment& x) { return x.author == c.author; }) >=
            static_cast<std::ptrdiff_t>(kMostCommentsOfOneAuthor))
      return std::unexpected("'" + c.author + "' holds " + std::to_string(kMostCommentsOfOneAuthor) +
                             " comments of this project already: withdraw some first");
    doc.comments.push_back(c);
    // The request's change names the new comment and what it holds.
    noted = bus::ChangeContext{std::string(project_id), "comments", c.id, std::nullopt, {"body"}};
    return c;
  });
  if (!made) return fail(std::move(made.error()));
  return std::move(*made);
}

Status remove(const fs::path& root, std::string_view project_id, std::string_view comment_id) {
  auto done = locked<bool>(root, project_id,
                           [&](CommentsDoc& doc, std::optional<bus::ChangeContext>&) -> Result<bool, std::string> {
    // Checked before anything is erased. An id nobody holds passes this test and gets the "no
    // comment" answer below.
    if (caller_is_bounded()) {
      const std::string me = actor::current_name();
      if (std::ranges::any_of(doc.comments, [&](const Comment& c) { return c.id == comment_id && c.author != me; }))
        return std::unexpected("comment '" + std::string(comment_id) +
                               "' is another author's: only its author or the person withdraws it");
    }
    // Erases each comment with the id, not just the first. Finding none is an error, which makes
    // `locked` skip the write.
    if (std::erase_if(doc.comments, [&](const Comment& c) { return c.id == comment_id; }) == 0)
      return std::unexpected("no comment '" + std::string(comment_id) + "'");
    return true;
  });
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace rez::comments
