/*
 * Answers which tiers are in force and changes a tier or a role's binding. A change first learns
 * who asks and checks the reason, then edits the workspace document under its write lock, adds a
 * journal line and saves. Refusals from these checks and from the document become 400 with a
 * sentence. The author reader is the state kept in this process; it sits behind a shared mutex and
 * must be installed before a change can succeed.
 */
#include "ai/tiers_routes/routes.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "ai/tiers/tiers.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/jsonl.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/config/store.hpp"
#include "project/locks/locks.hpp"

namespace rez::tiers_routes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReasonLimit = 500;
constexpr std::size_t kJournalShown = 50;

// perAgent is optional so that leaving it out differs from sending {}: the first keeps the
// overrides the tier has, the second clears them.
struct SetBody {
  std::string model, effort;
  std::optional<std::map<std::string, tiers::AgentTierOverride>> per_agent;
  std::optional<std::string> reason;
  static const json::Record<SetBody>& json_record() {
    static const auto r = json::record<SetBody>(
        "SetBody", json::field("model", &SetBody::model), json::field("effort", &SetBody::effort),
        json::field("perAgent", &SetBody::per_agent), json::field("reason", &SetBody::reason));
    return r;
  }
};

// A body without a tier is a request to unbind the role, not an error.
struct RoleBody {
  std::optional<std::string> tier, reason;
  static const json::Record<RoleBody>& json_record() {
    static const auto r = json::record<RoleBody>("RoleBody", json::field("tier", &RoleBody::tier),
                                                 json::field("reason", &RoleBody::reason));
    return r;
  }
};

std::shared_mutex g_author_lock;
AuthorReader g_author;

// Who changes (set_author_reader); the refusal when no reader is installed.
Result<std::string, api::Failure> tiers_author(const http::Request& req) {
  // The shared lock is held while the reader runs, so requests do not block one another. A reader
  // must not call set_author_reader, which would wait on this same lock.
  std::shared_lock lock(g_author_lock);
  if (!g_author) return std::unexpected(api::error_body(503, "who changes a tier cannot be read in this process"));
  return g_author(req.headers);
}

// Returns the trimmed reason, the form that is journaled. The limit counts characters, not bytes,
// so 500 two-byte letters still pass.
Result<std::string, std::string> check_reason(const std::optional<std::string>& reason, const std::string& by) {
  const std::string r = reason ? std::string(text::trim(*reason)) : std::string();
  const std::string sentence =
      "the reason must be plain text of at most " + std::to_string(kReasonLimit) + " characters";
  if (text::char_count(r) > kReasonLimit) return std::unexpected(sentence);
  for (std::size_t i = 0; i < r.size();) {
    const auto step = text::decode_step(std::string_view(r).substr(i));
    const char32_t cp = step.cp;
    // Control characters are refused except the line feed (10): a tab (9) inside the text fails,
    // as do 127 to 159, the delete character and the C1 controls.
    if ((cp < 32 && cp != 10) || (cp >= 127 && cp <= 159)) return std::unexpected(sentence);
    // A step of length zero still moves on one byte; otherwise the loop would not end.
    i += step.len ? step.len : 1;
  }
  // A person may leave the reason blank, but an agent may not. The test comes after trimming, so
  // blanks alone do not count as a reason.
  if (r.empty() && by.starts_with("agent:")) return std::unexpected(std::string("an agent changing a tier says why: give a reason"));
  return r;
}

bool role_id_ok(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  for (char c : role)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

api::Failure tiers_refusal(const std::string& sentence) { return api::error_body(400, sentence); }

// Lock, load, change, save: the journal line written before the save.
template <class F>
Result<json::Value, std::string> update_workspace(const fs::path& root, F&& change) {
  auto lock = locks::write_lock_waiting(root, "", "workspace");
  if (lock.refused()) return std::unexpected(lock.refusal());
  auto& store = config::store_for(root);
  // Loaded only once the lock is held, so the change works on the current document and not on one
  // that another writer is about to replace.
  auto w = config::load_workspace(store);
  if (!w) return std::unexpected(w.error().message);
  auto record = change(*w);
  // A refused change returns before the journal or the document is touched.
  if (!record) return record;
  const fs::path journal = journal_path(root);
  // The error code is not looked at, because a directory that could not be made shows up as the
  // failed open below.
  std::error_code ec;
  fs::create_directories(journal.parent_path(), ec);
  {
    std::FILE* f = std::fopen(journal.c_str(), "a");
    if (!f) return std::unexpected(journal.string() + ": " + std::error_code(errno, std::generic_category()).message());
    const std::string line = json::write(*record) + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // The close is checked as well, since buffered bytes may reach the disk only then and fail
    // there. It runs after a short write too, so the handle is released either way.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed)
      return std::unexpected(journal.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  // With this order no saved change lacks its line. If the save fails, the line stays in the
  // journal for a change that did not take effect.
  if (auto saved = links::save_workspace(store, *w); !saved) return std::unexpected(saved.error().message);
  return record;
}

// key is the field that holds the name, "tier" or "role". A null before means there was no such
// entry, and a null after means the binding was removed.
json::Value change_record(const std::string& by, std::string_view kind, std::string_view key, const std::string& name,
                          json::Value before, json::Value after, const std::string& reason) {
  json::Object o;
  o.push_back("at", time::now_rfc3339());
  o.push_back("by", by);
  o.push_back("kind", std::string(kind));
  o.push_back(std::string(key), name);
  o.push_back("before", std::move(before));
  o.push_back("after", std::move(after));
  o.push_back("reason", reason);
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> get_tiers(api::Context& cx) {
  auto answer = tiers_answer(cx.shared_state()->root);
  if (!answer) return std::unexpected(tiers_refusal(answer.error().message));
  return std::move(*answer);
}

Result<json::Value, api::Failure> put_tier(api::Context& cx, const api::Param<"name">& name, const SetBody& body) {
  auto author = tiers_author(cx.request());
  if (!author) return std::unexpected(std::move(author.error()));
  const std::string by = std::move(*author);
  auto reason = check_reason(body.reason, by);
  if (!reason) return std::unexpected(tiers_refusal(reason.error()));
  const fs::path root = cx.shared_state()->root;
  const std::string tier_name(name.value);
  auto changed = update_workspace(root, [&](config::Workspace& w) -> Result<json::Value, std::string> {
    // The edit starts from the table in force, so the first change stores the default tiers along
    // with it, and from then on the stored table is what counts.
    tiers::TierTable table = tiers::tiers_in_force(w.ai.tiers);
    const auto was = table.find(tier_name);
    tiers::Tier next{body.model, body.effort, {}};
    if (body.per_agent)
      next.per_agent = *body.per_agent;
    else if (was != table.end())
      next.per_agent = was->second.per_agent;
    if (auto bad = tiers::validate_tier(tier_name, next)) return std::unexpected(*bad);
    // Only a new name counts against the limit; a full table can still have its tiers changed.
    if (was == table.end() && table.size() >= tiers::kMaxTiers)
      return std::unexpected("ai.tiers: at most " + std::to_string(tiers::kMaxTiers) + " tiers");
    // Copied before the assignment below, which overwrites the entry that was points to.
    json::Value before = was == table.end() ? json::Value(nullptr) : json::to_value(was->second);
    table[tier_name] = next;
    w.ai.tiers = tiers::table_value(table);
    return change_record(by, "tier", "tier", tier_name, std::move(before), json::to_value(next), *reason);
  });
  if (!changed) return std::unexpected(tiers_refusal(changed.error()));
  // The document is read again after the lock is gone, so the answer shows what is stored by then.
  // Both keys looked up below are set in each answer tiers_answer builds, so the results of find
  // can be dereferenced.
  auto answer = tiers_answer(root);
  if (!answer) return std::unexpected(tiers_refusal(answer.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("change", std::move(*changed));
  o.push_back("tiers", *answer->find("tiers"));
  o.push_back("roleTiers", *answer->find("roleTiers"));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> put_role(api::Context& cx, const api::Param<"role">& role, const RoleBody& body) {
  auto author = tiers_author(cx.request());
  if (!author) return std::unexpected(std::move(author.error()));
  const std::string by = std::move(*author);
  auto reason = check_reason(body.reason, by);
  if (!reason) return std::unexpected(tiers_refusal(reason.error()));
  const std::string id(role.value);
  if (!role_id_ok(id)) return std::unexpected(tiers_refusal("'" + id + "' is not a role id"));
  auto changed = update_workspace(cx.shared_state()->root, [&](config::Workspace& w) -> Result<json::Value, std::string> {
    const auto was = w.ai.role_tiers.find(id);
    json::Value before = was == w.ai.role_tiers.end() ? json::Value(nullptr) : json::Value(was->second);
    std::optional<std::string> tier = body.tier;
    if (tier) {
      const tiers::TierTable table = tiers::tiers_in_force(w.ai.tiers);
      // The name is compared as sent, without trimming, against the defaults if no table is
      // stored.
      if (!table.contains(*tier))
        return std::unexpected("tier '" + *tier + "' is not in ai.tiers (" + tiers::names_of(table) + ")");
      w.ai.role_tiers[id] = *tier;
    } else {
      // Unbinding a role that has no binding is accepted and journaled too, with null before and
      // after.
      w.ai.role_tiers.erase(id);
    }
    return change_record(by, "role", "role", id, std::move(before), tier ? json::Value(*tier) : json::Value(nullptr),
                         *reason);
  });
  if (!changed) return std::unexpected(tiers_refusal(changed.error()));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("change", std::move(*changed));
  return json::Value(std::move(o));
}

}  // namespace

fs::path journal_path(const fs::path& root) { return config::workspace_files(root).parent_path() / "ai-tiers-journal.jsonl"; }

Result<json::Value> tiers_answer(const fs::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return fail(w.error().message);
  const tiers::TierTable table = tiers::tiers_in_force(w->ai.tiers);
  json::Object efforts;
  for (const auto& a : tiers::known_agents()) {
    json::Array scale;
    for (auto e : a.efforts) scale.push_back(json::Value(std::string(e)));
    efforts.push_back(std::string(a.name), json::Value(std::move(scale)));
  }
  json::Object flags;
  for (const auto& [name, tier] : table) {
    json::Array per;
    // Each tier lists one entry per known agent, in the order of known_agents, including the
    // agents that can take neither its model nor its effort.
    for (const auto& a : tiers::known_agents()) per.push_back(json::to_value(tiers::flags_for(a.name, name, tier)));
    flags.push_back(name, json::Value(std::move(per)));
  }
  json::Array journal;
  // Newest first, broken lines skipped, at most 50 shown.
  const auto lines = jsonl::tail_lines(journal_path(root), static_cast<std::size_t>(-1));
  // The limit counts the lines that parsed, so broken ones do not use up any of the 50 places.
  for (auto it = lines.rbegin(); it != lines.rend() && journal.size() < kJournalShown; ++it)
    if (auto v = jsonl::parse_line(*it)) journal.push_back(std::move(*v));
  json::Object roles;
  for (const auto& [role, tier] : w->ai.role_tiers) roles.push_back(role, tier);
  json::Object o;
  o.push_back("tiers", tiers::table_value(table));
  // Lets a client tell the built-in tiers from a stored table that happens to hold the same
  // values.
  o.push_back("stored", w->ai.tiers.has_value());
  o.push_back("defaults", tiers::table_value(tiers::default_tiers()));
  o.push_back("roleTiers", json::Value(std::move(roles)));
  o.push_back("efforts", json::Value(std::move(efforts)));
  o.push_back("flags", json::Value(std::move(flags)));
  o.push_back("journal", json::Value(std::move(journal)));
  return json::Value(std::move(o));
}

// Waits for readers in progress, then replaces the previous one. Installing an empty function
// brings the 503 refusal back.
void set_author_reader(AuthorReader reader) {
  std::unique_lock lock(g_author_lock);
  g_author = std::move(reader);
}

// A role's path has one segment more than a tier's, so the two patterns do not overlap, and
// validate_tier refuses "roles" as a tier name.
void router(api::Routes& routes) {
  routes.get("/api/ai/tiers", &get_tiers);
  routes.put("/api/ai/tiers/roles/:role", &put_role);
  routes.put("/api/ai/tiers/:name", &put_tier);
}

}  // namespace rez::tiers_routes
