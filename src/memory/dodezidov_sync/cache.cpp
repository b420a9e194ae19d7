// The content-hash cache: one row per document a run tried to retain.
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::dodezidov_sync {

namespace {

using db::CachedClient;
using db::Param;

}  // namespace

// Gives the ids in no set order, since the query has no order by; a project without rows gives an
// empty list.
Result<std::vector<std::string>> cache_document_ids(const std::string& project) {
  return (db::guarded<std::vector<std::string>>([&](CachedClient& c) -> Result<std::vector<std::string>> {
    auto rows = c.query("select document_id from rez.dodezidov_sync where project_id = $1", {Param::text(project)});
    if (!rows) return std::unexpected(db::as_error(rows.error()));
    std::vector<std::string> ids;
    for (int i = 0; i < rows->size(); ++i) {
      auto id = rows->text(i, 0);
      // One unreadable id fails the whole call, so a caller never takes a partial list for the
      // full one.
      if (!id) return std::unexpected(id.error());
      ids.push_back(std::move(*id));
    }
    return ids;
  }));
}

// Has three outcomes: an error when the query or a column read fails, an empty optional when the
// document has no row, and otherwise its hash and status.
Result<std::optional<CachedRow>> cache_row(const std::string& project, const std::string& document) {
  return (db::guarded<std::optional<CachedRow>>([&](CachedClient& c) -> Result<std::optional<CachedRow>> {
    auto row = c.query_opt("select hash, status from rez.dodezidov_sync where project_id = $1 and document_id = $2",
                           {Param::text(project), Param::text(document)});
    if (!row) return std::unexpected(db::as_error(row.error()));
    // No row is a success here, so it must stay apart from the error returned above.
    if (!*row) return std::optional<CachedRow>();
    auto hash = (*row)->text(0);
    auto st = (*row)->text(1);
    if (!hash) return std::unexpected(hash.error());
    if (!st) return std::unexpected(st.error());
    return std::optional<CachedRow>(CachedRow{std::move(*hash), std::move(*st)});
  }));
}

// Changes status and error only, leaving the hash and synced_at as this statement found them. It
// inserts nothing: for a document without a row it matches nothing and still succeeds.
Status cache_mark(const std::string& project, const std::string& document, const std::string& status,
                  const std::string& error) {
  return db::guarded<void>([&](CachedClient& c) -> Status {
    auto r = c.query("update rez.dodezidov_sync set status = $3, error = $4 where project_id = $1 and document_id = $2",
                     {Param::text(project), Param::text(document), Param::text(status), Param::text(error)});
    if (!r) return std::unexpected(db::as_error(r.error()));
    return {};
  });
}

// Builds the status from four separate statements and returns the first error met, never a partly
// filled object.
Result<json::Value> cache_status(const std::string& project) {
  return (db::guarded<json::Value>([&](CachedClient& c) -> Result<json::Value> {
    const db::Params p{Param::text(project)};
    // A count gives one row even when nothing matches, so an unknown project reads as 0 and not as
    // a failure.
    auto tracked = c.query_one("select count(*) from rez.dodezidov_sync where project_id = $1", p);
    if (!tracked) return std::unexpected(db::as_error(tracked.error()));
    auto errors =
        c.query_one("select count(*) from rez.dodezidov_sync where project_id = $1 and status = 'error'", p);
    if (!errors) return std::unexpected(db::as_error(errors.error()));
    // The time is turned to UTC before formatting, which makes the literal Z true. Over no rows
    // max is null, hence the optional read below and a null lastSyncedAt.
    auto last = c.query_one(
        "select to_char(max(synced_at) at time zone 'utc', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') from rez.dodezidov_sync "
        "where project_id = $1",
        p);
    if (!last) return std::unexpected(db::as_error(last.error()));
    // The list stops at the 20 latest errors while errorCount covers them all: with 25 failed
    // documents the count says 25 and the list holds 20.
    auto recent = c.query(
        "select document_id, error from rez.dodezidov_sync where project_id = $1 and status = 'error' order by "
        "synced_at desc limit 20",
        p);
    if (!recent) return std::unexpected(db::as_error(recent.error()));
    auto n = tracked->int64(0);
    auto e = errors->int64(0);
    auto at = last->opt_text(0);
    if (!n) return std::unexpected(n.error());
    if (!e) return std::unexpected(e.error());
    if (!at) return std::unexpected(at.error());
    json::Array rows;
    for (int i = 0; i < recent->size(); ++i) {
      auto id = recent->text(i, 0);
      auto err = recent->opt_text(i, 1);
      if (!id) return std::unexpected(id.error());
      if (!err) return std::unexpected(err.error());
      json::Object r;
      r.push_back("documentId", *id);
      // A row in error may have a null message; it is kept in the list with a JSON null.
      r.push_back("error", *err ? json::Value(**err) : json::Value());
      rows.push_back(json::Value(std::move(r)));
    }
    json::Object o;
    o.push_back("documentsTracked", *n);
    o.push_back("errorCount", *e);
    o.push_back("lastSyncedAt", *at ? json::Value(**at) : json::Value());
    o.push_back("recentErrors", std::move(rows));
    return json::Value(std::move(o));
  }));
}

}  // namespace rez::dodezidov_sync
