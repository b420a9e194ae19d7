/*
 * Loads and saves the one session document, in the shared database when a pool is present and
 * otherwise in a file, and folds a request's tab lists into the stored map. load and save do not
 * take the lock themselves: a caller has to hold document_lock() across load, change and save. The
 * merge touches no storage, so its result counts only once the caller has saved it.
 */
#include "seats/session/session.hpp"

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::session {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "rez.session";

fs::path session_file(const fs::path& root) { return root / "session.json"; }

}  // namespace

std::mutex& document_lock() {
  static std::mutex mu;
  return mu;
}

json::Object load(const fs::path& root) {
  std::optional<json::Value> doc;
  if (db::pool_present()) {
    auto row = db::pg_read_singleton(kTable);
    // The first test is for a failed read, the second for a row that is not there; both leave
    // `doc` unset.
    if (row && *row) doc = std::move(**row);
  } else {
    auto text = json_file::read_text(session_file(root));
    if (text && *text)
      if (auto v = json::parse(**text)) doc = std::move(*v);
  }
  if (!doc || !doc->is_object()) return {};
  return std::move(doc->as_object());
}

Status save(const fs::path& root, const json::Object& doc) {
  const json::Value v(doc);
  if (db::pool_present()) {
    return db::pg_insert_row(kTable, v);
  }
  const std::string text = json::write_pretty(v);
  Status last;
  // Ten attempts have nine pauses between them, so a save that keeps failing holds its caller for
  // at least 0.9 s. The database branch is tried once.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = project::write_file_mkdirs(session_file(root), text);
    if (last) return last;
  }
  return last;
}

Result<json::Object> merge_tab_lists(json::Object stored, const json::Object& request,
                                                  std::int64_t now_ms) {
  static constexpr std::string_view kPrefix = "rez.center.";
  for (const auto& [key, value] : request) {
    // The prefix takes 11 characters, so at most 501 may follow it; the bare prefix passes.
    if (key.size() < kPrefix.size() || !key.starts_with(kPrefix) || text::char_count(key) > 512)
      return fail("'" + std::string(text::truncate_chars(key, 80)) + "' is not a tab list's key");
    if (value.is_null()) continue;
    const json::Value* tabs = value.is_object() ? value.find("tabs") : nullptr;
    if (!tabs || !tabs->is_array()) return fail("the document of '" + key + "' has no tabs list");
    for (const auto& t : tabs->as_array()) {
      const json::Value* id = t.is_object() ? t.find("id") : nullptr;
      const json::Value* kind = t.is_object() ? t.find("kind") : nullptr;
      if (!id || !id->is_string() || !kind || !kind->is_string())
        return fail("the document of '" + key +
                               "' holds something that is not a tab (an object with an id and a kind)");
    }
    // Measured on the compact text of the document alone, without the {doc, at} wrapper it is
    // stored in.
    if (json::write(value).size() > kMaxTabDocBytes)
      return fail("the document of '" + key + "' is larger than 64 KB");
  }
  for (const auto& [key, value] : request) {
    if (value.is_null()) {
      stored.erase(key);
      continue;
    }
    stored.set(key, json::Value(json::Object{{"doc", value}, {"at", now_ms}}));
  }
  auto bytes = [&] {
    std::size_t n = 0;
    for (const auto& [_, e] : stored) n += json::write(e).size();
    return n;
  };
  // A lone entry stays whatever its size. The total is measured again after each removal.
  while (stored.size() > kMaxTabKeys || (stored.size() >= 2 && bytes() > kMaxTabBytes)) {
    std::string oldest;
    std::int64_t at = INT64_MAX;
    for (const auto& [k, e] : stored) {
      const json::Value* a = e.is_object() ? e.find("at") : nullptr;
      std::int64_t t = 0;
      if (a && a->kind() == json::Kind::Int) t = a->as_int();
      if (a && a->kind() == json::Kind::Uint) t = static_cast<std::int64_t>(a->as_uint());
      // An entry without an integer `at` counts as 0 and so goes before those with a positive
      // time. On equal times the first in map order goes.
      if (oldest.empty() || t < at) {
        oldest = k;
        at = t;
      }
    }
    stored.erase(oldest);
  }
  return stored;
}

}  // namespace rez::session
