/*
 * Keeps the hand-off log by loading it whole, changing it in memory and storing it again. Loading
 * and saving each settle anew which store the project uses, in the same order, so a log goes back
 * where it came from. The calls that add or mark a record run through one helper that holds the
 * lock across both steps; loading and saving take no lock of their own. Filtering for display
 * works on the records it is handed and needs neither lock nor store.
 */
#include "terminals/handoff_log/handoff_log.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "v2/project_records/ids.hpp"
#include "service/bus/bus.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/project/store.hpp"

namespace rez::handoffs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "rez.handoffs";

// Every change of every project's log, one at a time.
std::mutex& log_lock() {
  // C++ makes a local static once, on first use, even when several threads arrive together.
  static std::mutex mu;
  return mu;
}

// The id becomes a folder name unchecked, so load and save validate it before they come here.
fs::path log_file(const fs::path& root, std::string_view id) {
  return root / std::string(id) / ".rez" / "handoffs.json";
}

// Three outcomes: an error, an empty optional when the project has no folder store, or the store's
// handle.
Result<std::optional<store::HandlePtr>> folder_store_of(const fs::path& root, std::string_view id) {
  return v2_project::open_folder(root, id);
}

Result<HandoffDoc> load_file(const fs::path& path) {
  auto doc = json_file::load_or_default_text<HandoffDoc>(path, [](std::string_view t) { return json::read<HandoffDoc>(t); });
  if (!doc) return fail(std::move(doc.error()));
  doc->from_folder = false;
  return std::move(*doc);
}

// Holds the lock from the load to the end of change; otherwise two creates could read the same
// counter and give out the same id. The change has to save the document itself. It must not call
// create, mark_delivered or mark_read, which would wait forever for a mutex this thread already
// holds. If the load fails, change does not run.
template <class Change>
auto changed(const fs::path& root, std::string_view id, Change&& change)
    -> decltype(change(std::declval<HandoffDoc&>())) {
  std::lock_guard lk(log_lock());
  auto doc = load(root, id);
  if (!doc) return std::unexpected(doc.error());
  return change(*doc);
}

}  // namespace

// The order is folder store, database, plain file. save has to keep the same order, or a change
// would land where the next load does not look.
Result<HandoffDoc> load(const fs::path& root, std::string_view project_id) {
  auto h = folder_store_of(root, project_id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    auto doc = layout::handoff_entries((**h)->folder);
    if (!doc) return fail(std::move(doc.error()));
    // save hands a folder store the items alone, so no counter is kept there.
    doc->next = 0;
    doc->from_folder = true;
    return std::move(*doc);
  }
  if (db::pool_present()) {
    if (auto ok = project::validate_id(project_id); !ok) return std::unexpected(ok.error());
    auto row = db::pg_rows_by_key(kTable, "project_id", std::string(project_id));
    if (!row) return std::unexpected(row.error());
    // No row yet means an empty log, not an error; the first save adds the row.
    if (!*row) return HandoffDoc{};
    auto doc = db::decode_doc<HandoffDoc>(**row);
    if (!doc) return std::unexpected(doc.error());
    doc->from_folder = false;
    return std::move(*doc);
  }
  if (auto ok = project::validate_id(project_id); !ok) return std::unexpected(ok.error());
  return load_file(log_file(root, project_id));
}

// Nothing here checks that doc is still current, which is why the callers in this file come with
// the lock held.
Status save(const fs::path& root, std::string_view project_id, const HandoffDoc& doc) {
  auto h = folder_store_of(root, project_id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    if (auto s = v2_project::save_part<Handoff>(***h, doc.items); !s) return fail(std::move(s.error()));
  } else if (db::pool_present()) {
    if (auto s = db::pg_upsert_by_key(kTable, "project_id", std::string(project_id), json::to_value(doc)); !s)
      return std::unexpected(s.error());
  } else {
    if (auto ok = project::validate_id(project_id); !ok) return std::unexpected(ok.error());
    // Written whole: a reader, or a kill, never meets half a log.
    if (auto w = project::write_file_mkdirs(log_file(root, project_id), json::to_json_pretty(doc)); !w)
      return std::unexpected(w.error());
  }
  // Reached only after the write succeeded, so listeners are not told of a change that was not
  // stored.
  bus::notify_project(std::string(project_id), "handoffs");
  return {};
}

Result<Handoff> create(const fs::path& root, std::string_view project_id, NewHandoff n) {
  return changed(root, project_id, [&](HandoffDoc& doc) -> Result<Handoff> {
    Handoff h;
    // In a plain log this moves doc.next on: the first two records are h_001 and h_002 and leave
    // next at 2. The id is made before the new record joins the items.
    h.id = collections::doc_store::new_record_id("h", doc.from_folder, doc.next, doc.items,
                                                 [](const Handoff& x) { return x.id; });
    h.from = std::move(n.from);
    h.to = std::move(n.to);
    h.summary = std::string(text::trim(n.summary));
    h.status = "pending";
    h.at = std::move(n.at);
    // A copy goes into the log because h is still the answer. If the save fails, the copy is
    // dropped with the document.
    doc.items.push_back(h);
    if (auto s = save(root, project_id, doc); !s) return std::unexpected(s.error());
    return h;
  });
}

Status mark_delivered(const fs::path& root, std::string_view project_id, std::string_view id,
                                         const std::string& at) {
  return changed(root, project_id, [&](HandoffDoc& doc) -> Status {
    auto it = std::find_if(doc.items.begin(), doc.items.end(), [&](const Handoff& h) { return h.id == id; });
    // An unknown id skips this block but still goes through save, so listeners hear of a change
    // even then.
    if (it != doc.items.end()) {
      it->status = "delivered";
      it->delivered_at = at;
    }
    return save(root, project_id, doc);
  });
}

Result<Handoff> mark_read(const fs::path& root, std::string_view project_id, std::string_view id) {
  return changed(root, project_id, [&](HandoffDoc& doc) -> Result<Handoff> {
    auto it = std::find_if(doc.items.begin(), doc.items.end(), [&](const Handoff& h) { return h.id == id; });
    if (it == doc.items.end()) return fail("no such handoff '" + std::string(id) + "'");
    it->status = "read";
    // The time is taken from the clock here, while create and mark_delivered get theirs from the
    // caller.
    it->read_at = time::now_rfc3339();
    Handoff out = *it;
    if (auto s = save(root, project_id, doc); !s) return std::unexpected(s.error());
    return out;
  });
}

// Takes the records by value so that those kept can be moved. An absent filter lets all records
// pass, but an empty text matches only records whose field is empty.
std::vector<Handoff> listed(std::vector<Handoff> items, const std::optional<std::string>& to,
                            const std::optional<std::string>& status) {
  std::vector<Handoff> out;
  for (auto& h : items) {
    if (to && h.to != *to) continue;
    if (status && h.status != *status) continue;
    out.push_back(std::move(h));
  }
  // Stamps are compared as text, which follows time only while they share one form:
  // "2026-01-01T00:00:00" counts as older than the same stamp with a final Z.
  std::stable_sort(out.begin(), out.end(), [](const Handoff& a, const Handoff& b) { return a.at > b.at; });
  return out;
}

}  // namespace rez::handoffs
