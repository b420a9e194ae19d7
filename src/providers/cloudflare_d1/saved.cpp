/*
 * Keeps lists of saved SQL queries, grouped by database, in one JSON file under the user's
 * configuration folder. A change runs as load, edit in memory, save: put_query and delete_query
 * take g_saved_mu, read the whole file, alter one database's list and write the whole map back. A
 * load that fails ends the change before the save, which is what leaves a damaged file alone.
 * load_queries and save_queries take no lock themselves, so code that pairs them must hold one
 * across both.
 */
#include "providers/cloudflare_d1/saved.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "providers/cloudflare_d1/records.hpp"

namespace rez::d1 {

namespace {

// Not recursive: load_queries and save_queries run while it is held and must not lock it
// themselves.
std::mutex g_saved_mu;

SavedFailure unparsed(const std::string& why) {
  return {500, "d1-queries.json does not parse (" + why + ") — fix or move the file; it is not overwritten"};
}

}  // namespace

std::filesystem::path queries_dir() { return paths::rez_config_dir() / "cloud"; }
std::filesystem::path queries_path() { return queries_dir() / "d1-queries.json"; }

Result<SavedQueries, SavedFailure> load_queries() {
  std::error_code ec;
  const auto path = queries_path();
  // No file is the normal first run, so it gives an empty map that put_query can fill.
  if (!std::filesystem::exists(path, ec)) return SavedQueries{};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A failed open sets failbit without eofbit, so a file that exists but cannot be opened is
  // refused here, not parsed as empty text.
  if (!in && !in.eof()) return std::unexpected(unparsed("it cannot be read"));
  auto v = json::parse(bytes.str());
  if (!v) return std::unexpected(unparsed(v.error().text()));
  if (!v->is_object()) return std::unexpected(unparsed("it is not an object of query lists"));
  SavedQueries out;
  for (const auto& [db, list] : v->as_object()) {
    if (!list.is_array()) return std::unexpected(unparsed("the entry of " + db + " is not a list"));
    // One entry that is not a saved query fails the whole file.
    if (auto read = json::from_value<std::vector<SavedQuery>>(list); !read)
      return std::unexpected(unparsed("a query of " + db + ": " + read.error().message));
    // The typed read above is just a check; the array is kept as parsed, so a save writes back the
    // values that were read, not a rebuild from SavedQuery.
    out[db] = list.as_array();
  }
  return out;
}

Result<void, SavedFailure> save_queries(const SavedQueries& all) {
  const auto dir = queries_dir();
  if (auto made = paths::create_dirs(dir, true); !made)
    return std::unexpected(SavedFailure{500, "create " + dir.string() + ": " + made.error().message});
  json::Object o;
  for (const auto& [db, list] : all) o.push_back(db, json::Value(list));  // std::map: sorted keys
  // The process id in the name, as in d1-queries.json.4242.tmp, keeps two processes from sharing a
  // temporary file.
  const auto tmp = dir / ("d1-queries.json." + std::to_string(::getpid()) + ".tmp");
  std::error_code ec;
  // Clears a leftover from an earlier process with the same id; ec goes unread because usually
  // there is nothing to remove.
  std::filesystem::remove(tmp, ec);
  auto done = paths::replace_via(tmp, queries_path(), json::write_pretty(json::Value(std::move(o))) + "\n", 0600);
  if (!done) {
    const std::string why = std::strerror(done.error().error);
    switch (done.error().step) {
      case paths::ReplaceError::Step::Open:
        return std::unexpected(SavedFailure{500, "open " + tmp.string() + ": " + why});
      case paths::ReplaceError::Step::Write:
        return std::unexpected(SavedFailure{500, why});
      case paths::ReplaceError::Step::Replace:
        return std::unexpected(SavedFailure{500, "replace d1-queries.json: " + why});
    }
  }
  return {};
}

// Eight bytes give 16 digits, high half first: 0xa3 adds "a3". The id is not compared with
// existing ones; 64 random bits make a clash improbable.
Result<std::string, SavedFailure> new_query_id() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) return std::unexpected(SavedFailure{500, "the system's random source failed"});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "q-";
  for (auto x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

json::Array list_queries(const std::string& database) {
  std::lock_guard lk(g_saved_mu);
  auto all = load_queries();
  if (!all) return {};
  // find, not operator[], so that asking about an unknown database adds no entry.
  auto it = all->find(database);
  return it == all->end() ? json::Array{} : it->second;
}

Result<json::Array, SavedFailure> put_query(const std::string& database, const std::optional<std::string>& id,
                                            const std::string& name, const std::string& sql) {
  // Trimming serves the test alone: a name with outer spaces is stored with them.
  if (text::trim(name).empty()) return std::unexpected(SavedFailure{400, "name must not be empty"});
  std::lock_guard lk(g_saved_mu);
  auto all = load_queries();
  if (!all) return std::unexpected(std::move(all.error()));
  const std::string now = time::now_rfc3339();
  json::Array& list = (*all)[database];
  json::Value* found = nullptr;
  if (id)
    for (auto& q : list)
      if (const json::Value* qid = q.find("id"); qid && qid->is_string() && qid->as_string() == *id) found = &q;
  // A match is edited in place, which keeps its id and its position in the list.
  if (found) {
    json::Object& o = found->as_object();
    o.set("name", name);
    o.set("sql", sql);
    o.set("updatedAt", now);
  } else {
    // Reached without an id and also with one that matches nothing; the caller's id is then
    // dropped for a fresh one.
    auto fresh = new_query_id();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    list.push_back(json::Value(json::Object{{"id", *fresh}, {"name", name}, {"sql", sql}, {"updatedAt", now}}));
  }
  if (auto saved = save_queries(*all); !saved) return std::unexpected(std::move(saved.error()));
  return (*all)[database];
}

Result<json::Array, SavedFailure> delete_query(const std::string& database, const std::string& id) {
  std::lock_guard lk(g_saved_mu);
  auto all = load_queries();
  if (!all) return std::unexpected(std::move(all.error()));
  json::Array out;
  // An unknown database or id is no failure: the map is saved unchanged. A list emptied here stays
  // in the file as [].
  if (auto it = all->find(database); it != all->end()) {
    std::erase_if(it->second, [&](const json::Value& q) {
      const json::Value* qid = q.find("id");
      return qid && qid->is_string() && qid->as_string() == id;
    });
    out = it->second;
  }
  if (auto saved = save_queries(*all); !saved) return std::unexpected(std::move(saved.error()));
  return out;
}

}  // namespace rez::d1
