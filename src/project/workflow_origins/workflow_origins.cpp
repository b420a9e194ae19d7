/*
 * Keeps track of which origin a workflow acts for, in a JSON file of notes and an in-memory list
 * of pending creates. Writers load the whole map, change it and save it again under one lock,
 * while a second lock guards the list. A lookup tries the note first and turns to the list only
 * when the note is missing or stale and the caller gave a key. A record's receipt is what a later
 * undo needs.
 */
#include "project/workflow_origins/workflow_origins.hpp"

#include <atomic>
#include <list>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::workflow_origins {

namespace {

// Held from load to save, so two writers in this process cannot overwrite each other's change.
std::mutex g_file_lock;
std::mutex g_pending_lock;
// Starts at 1 because a guard key of 0 marks a moved-from guard.
std::atomic<std::uint64_t> g_seq{1};

struct Pending {
  // Several entries may share this key; seq tells them apart.
  std::string key;
  Origin origin;
  std::optional<std::int64_t> deadline_ms;  // monotonic; none while in flight
  std::uint64_t seq = 0;
};
std::list<Pending> g_pending;

Status save_origins(const std::map<std::string, Note>& map) {
  const auto path = file_path();
  if (auto made = paths::create_dirs(path.parent_path(), true); !made) return made;
  File f{map};
  return paths::write_atomic(path, json::write_pretty(json::to_value(f)) + "\n", 0600);
}

}  // namespace

const json::Record<Note>& Note::json_record() {
  static const auto r = json::record<Note>("Note", json::flatten(&Note::actor), json::field("at", &Note::at),
                                           json::field("nonce", &Note::nonce));
  return r;
}

const json::Record<Origin>& Origin::json_record() {
  static const auto r =
      json::record<Origin>("ActorFields", json::field("grant", &Origin::grant), json::field("agent", &Origin::agent),
                           json::field("seat", &Origin::seat));
  return r;
}

const json::Record<File>& File::json_record() {
  static const auto r = json::record<File>("File", json::field("workflows", &File::workflows).defaulted());
  return r;
}

std::filesystem::path file_path() { return paths::rez_config_dir() / "workflow-origins.json"; }

std::map<std::string, Note> load() {
  auto got = filesys::read_regular(file_path(), 16u << 20, false);
  if (!got.bytes) return {};
  auto f = json::read<File>(*got.bytes);
  if (!f) return {};
  return std::move(f->workflows);
}

Result<Receipt> record(std::string_view workflow_id, const Origin& origin) {
  // Made before the checks, so a refused id still gets a receipt; its nonce was never stored, and
  // undo then finds no match.
  Receipt receipt{machine_token::random_hex(6), std::nullopt};
  if (workflow_id.empty() || workflow_id.size() > 200 || origin.agent.empty()) return receipt;
  std::lock_guard lock(g_file_lock);
  const std::int64_t now = std::max<std::int64_t>(0, clock::now_unix_secs());
  auto map = load();
  // Runs before the lookup below, so a stale note is never handed back as the previous one.
  std::erase_if(map, [&](const auto& e) { return now - e.second.at > kStaleSecs; });
  const std::string id(workflow_id);
  if (auto it = map.find(id); it != map.end()) receipt.previous = it->second;
  map[id] = Note{origin, now, receipt.nonce};
  // The new note is already in: a new id on a full map makes 5,001 and one goes, while a known id
  // leaves 5,000 and drops none.
  while (map.size() > kMaxEntries) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    map.erase(oldest);
  }
  if (auto saved = save_origins(map); !saved) return std::unexpected(saved.error());
  return receipt;
}

Status undo(std::string_view workflow_id, const Receipt& receipt) {
  std::lock_guard lock(g_file_lock);
  auto map = load();
  auto it = map.find(std::string(workflow_id));
  if (it == map.end() || it->second.nonce != receipt.nonce) return {};
  // The old note returns with its own time and nonce, so the receipt that wrote it can be undone
  // in turn.
  if (receipt.previous) it->second = *receipt.previous;
  else map.erase(it);
  return save_origins(map);
}

Status touch(std::string_view workflow_id) {
  std::lock_guard lock(g_file_lock);
  auto map = load();
  auto it = map.find(std::string(workflow_id));
  if (it == map.end()) return {};
  // The nonce stays, so an earlier receipt still matches after a touch.
  it->second.at = std::max<std::int64_t>(0, clock::now_unix_secs());
  return save_origins(map);
}

std::optional<std::string> workflow_id_of(const json::Value& answer) {
  auto at = [&](std::initializer_list<std::string_view> path) -> const json::Value* {
    const json::Value* v = &answer;
    for (auto k : path)
      if (!(v = v->find(k))) return nullptr;
    return v;
  };
  for (const json::Value* v : {at({"workflow", "id"}), at({"id"}), at({"workflowId"})})
    if (v && v->is_string()) {
      // An empty string ends the search, but a non-string is passed over: an "id" of 5 still lets
      // "workflowId" answer.
      if (v->as_string().empty()) return std::nullopt;
      return v->as_string();
    }
  return std::nullopt;
}

PendingOrigin::PendingOrigin(std::string key, Origin origin) : key_(g_seq.fetch_add(1)) {
  std::lock_guard lock(g_pending_lock);
  g_pending.push_back(Pending{std::move(key), std::move(origin), std::nullopt, key_});
}

PendingOrigin::~PendingOrigin() {
  if (key_ != 0) release(*this);
}

void release(const PendingOrigin& guard) noexcept {
  std::lock_guard lock(g_pending_lock);
  if (!guard.kept()) {
    // Matches by seq, so other creates under the same string key stay.
    std::erase_if(g_pending, [&](const Pending& p) { return p.seq == guard.key(); });
    return;
  }
  for (auto& p : g_pending)
    if (p.seq == guard.key()) {
      // Released at 1,000 ms, the entry gets deadline 601,000.
      p.deadline_ms = clock::monotonic_ms() + kPendingKeepSecs * 1000;
      return;
    }
}

std::optional<Origin> owner_for(std::string_view workflow_id, const std::optional<std::string>& key) {
  const std::int64_t now = clock::now_unix_secs();
  auto map = load();
  if (auto it = map.find(std::string(workflow_id)); it != map.end() && now - it->second.at <= kStaleSecs)
    return it->second.actor;
  if (!key) return std::nullopt;
  std::lock_guard lock(g_pending_lock);
  const std::int64_t mono = clock::monotonic_ms();
  // An entry goes at its deadline exactly; one in flight has none and stays.
  std::erase_if(g_pending, [&](const Pending& p) { return p.deadline_ms && *p.deadline_ms <= mono; });
  // Entries stand in the order they were added, so the earliest wins.
  for (const auto& p : g_pending)
    if (p.key == *key) return p.origin;
  return std::nullopt;
}

}  // namespace rez::workflow_origins
