#pragma once
// Inside the collection writers: the locked read-change-write of one
// document, its plain file and folder-store saves, and new record ids.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/json/write.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "v2/project/store.hpp"

namespace rez::collections::doc_store {

// <root>/<id>/<file>, written whole (temporary file, then rename) as JSON
// with a two-space indent. Fails with the folder's error when its folder
// cannot be made, "write <file>: <error>" when the temporary file cannot be
// written and "replace <file>: <error>" when it cannot be renamed over the
// file; the file stays as it was on every failure.
inline Result<void, std::string> save_plain(const fs::path& root, std::string_view id, std::string_view file,
                                            const json::Value& doc) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  const fs::path path = root / std::string(id) / std::string(file);
  if (auto ec = paths::create_service_dirs(path.parent_path())) return std::unexpected(ec.message());
  auto w = store::atomic::write_one_moving(path, json::write_pretty(doc));
  if (!w)
    return std::unexpected((w.error().at_rename ? "replace " : "write ") + std::string(file) + ": " + w.error().text());
  return {};
}

inline Result<store::HandlePtr, std::string> folder_store(const fs::path& root, std::string_view id) {
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error().message);
  if (!*h) return std::unexpected("project '" + std::string(id) + "' has no folder store");
  return std::move(**h);
}

// A new id among `ids`: a plain document counts on with its `next`; a
// folder store with counter ids takes one more than the highest number
// there, else the store's random suffix.
// `held(id)` says whether a record holds the id already: a caller making
// many records at once answers it from an index of their ids.
template <class Records, class IdOf, class Held>
std::string new_record_id(std::string_view prefix, bool from_store, std::uint64_t& next, const Records& records,
                          IdOf id_of, Held held) {
  if (!from_store) return store::counter_id(prefix, ++next);
  if (store::is_counter_ids()) {
    std::uint64_t top = 0;
    for (const auto& r : records)
      if (auto n = store::counter_number(prefix, id_of(r))) top = std::max(top, *n);
    return store::counter_id(prefix, top + 1);
  }
  for (;;) {
    std::string id = store::new_id(prefix);
    if (!held(std::string_view(id))) return id;
  }
}

template <class Records, class IdOf>
std::string new_record_id(std::string_view prefix, bool from_store, std::uint64_t& next, const Records& records,
                          IdOf id_of) {
  return new_record_id(prefix, from_store, next, records, id_of, [&](std::string_view id) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return id_of(r) == id; });
  });
}

// The frame of every write: the document's lock, its load (a plain file
// that does not parse refuses the write), the change, the save, and the
// caches of the project told. `change` gives RecordResult<R>; a refused
// change saves nothing.
template <class Doc, class R, class Load, class Save, class Change>
RecordResult<R> locked_write(const fs::path& root, std::string_view id, std::string_view collection,
                             std::string_view lock_name, Load&& load, Save&& save, Change&& change) {
  auto lock = locks::write_lock_waiting(root, id, lock_name);
  if (lock.refused()) return std::unexpected(store_error(lock.refusal()));
  Result<Loaded<Doc>, std::string> loaded = load(root, id);
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  if (loaded->fault) return std::unexpected(store_error(*loaded->fault));
  RecordResult<R> out = change(loaded->doc, loaded->from_store);
  if (!out) return out;
  if (auto saved = save(root, id, loaded->doc, loaded->from_store); !saved)
    return std::unexpected(store_error(saved.error()));
  note_project_write(root, id, collection);
  return out;
}

// One changelog entry; its failure is the Store error (the write stays).
inline RecordResult<void> journal(const fs::path& root, std::string_view id, std::string_view tool,
                                  const json::Value& args) {
  if (auto ok = changelog::append(root, id, tool, args); !ok) return std::unexpected(store_error(ok.error().message));
  return {};
}
// The entries of one batch of writes in one append; its failure is the
// Store error of them all (the writes stay).
inline RecordResult<void> journal_many(const fs::path& root, std::string_view id,
                                       std::span<const changelog::Entry> entries) {
  if (auto ok = changelog::append_many(root, id, entries); !ok) return std::unexpected(store_error(ok.error().message));
  return {};
}

}  // namespace rez::collections::doc_store
