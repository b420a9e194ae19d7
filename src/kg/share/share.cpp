/*
 * Stores each project's shares as one JSON file and mints, changes, deletes and counts them by
 * loading the whole list, editing it and saving it back while one process-wide mutex is held.
 * Minting, changing and deleting then drop the project's entries from an in-memory map of share id
 * to project id, which has its own lock. Whether a share answers is worked out on demand from its
 * stored flag and an installable grant lookup, so a grant that ends needs no write to the file.
 * Views carry that computed state, while the stored record keeps the raw flag and the token hash.
 */
#include "kg/share/share.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/machine_token/machine_token.hpp"
#include "v2/project_records/ids.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::share {

namespace {

// Not recursive: load_shares and save_shares leave it to the caller to hold, and code that holds
// it must not call create_share, patch_share, delete_share or record_use.
std::mutex& shares_lock() {
  static std::mutex m;
  return m;
}

// The transparent std::less<> lets a string_view id be looked up without building a std::string
// first.
struct ShareProjects {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> by_share;
};
// Allocated once and never deleted, so the map stays usable by code that still runs while static
// objects are being destroyed.
ShareProjects& share_projects() {
  static ShareProjects* p = new ShareProjects();
  return *p;
}

Result<fs::path> share_file(const fs::path& root, std::string_view project_id) {
  auto dir = kg_dir(root, project_id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "shares.json";
}

}  // namespace

// The stored form, the one that carries tokenHash and grantId; it must not be used for a reply to
// a caller.
const json::Record<Share>& Share::json_record() {
  static const auto r = json::record<Share>(
      "Share", json::field("id", &Share::id), json::field("name", &Share::name), json::field("lens", &Share::lens),
      json::field("tokenHash", &Share::tokenHash), json::field("enabled", &Share::enabled),
      json::field("ratePerMin", &Share::ratePerMin), json::field("maxAnswerChars", &Share::maxAnswerChars),
      json::field("createdAt", &Share::createdAt), json::field("lastUsedAt", &Share::lastUsedAt).defaulted(),
      json::field("uses", &Share::uses).defaulted(), json::field("maker", &Share::maker).defaulted().skip_if_empty(),
      json::field("grantId", &Share::grantId).defaulted().skip_if_empty());
  return r;
}

// lastUsedAt is not skipped when empty, so a share nobody has used shows it as null, while an
// absent maker leaves its key out.
const json::Record<ShareView>& ShareView::json_record() {
  static const auto r = json::record<ShareView>(
      "ShareView", json::field("id", &ShareView::id), json::field("name", &ShareView::name),
      json::field("lens", &ShareView::lens), json::field("enabled", &ShareView::enabled),
      json::field("ratePerMin", &ShareView::ratePerMin), json::field("maxAnswerChars", &ShareView::maxAnswerChars),
      json::field("createdAt", &ShareView::createdAt), json::field("lastUsedAt", &ShareView::lastUsedAt),
      json::field("uses", &ShareView::uses), json::field("maker", &ShareView::maker).skip_if_empty());
  return r;
}

// The values are positional and must keep the order of ShareView's fields. The enabled value comes
// from share_active, so a share stored as enabled shows false once its grant has ended.
ShareView view(const Share& s) {
  return ShareView{s.id,        s.name,       s.lens, share_active(s), s.ratePerMin, s.maxAnswerChars,
                   s.createdAt, s.lastUsedAt, s.uses, s.maker};
}

namespace {

// Guards the callback itself: checks share the lock, replacing the callback takes it alone.
std::shared_mutex g_grant_check_lock;
GrantCheck g_grant_check;

}  // namespace

void set_grant_check(GrantCheck check) {
  std::unique_lock lock(g_grant_check_lock);
  g_grant_check = std::move(check);
}

// The stored flag is tested first, so a disabled share never reaches the grant lookup. The lookup
// runs under the shared lock and must not call set_grant_check; it also runs inside create_share
// and patch_share, so it must not take the shares lock either.
bool share_active(const Share& s) {
  if (!s.enabled) return false;
  if (!s.grantId) return true;
  std::shared_lock lock(g_grant_check_lock);
  return !g_grant_check || g_grant_check(*s.grantId);
}

Result<fs::path> kg_dir(const fs::path& root, std::string_view project_id) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return fail(dir.error().message);
  return *dir / "kg";
}

// An id that project_dir refuses counts as gone too, and so does a folder whose status can't be
// read, since the error_code overload returns false instead of throwing.
bool project_gone(const fs::path& root, std::string_view project_id) {
  auto dir = project::project_dir(root, project_id);
  std::error_code ec;
  return !dir || !fs::is_directory(*dir, ec);
}

// Takes no lock itself. A caller that means to save the list again must hold shares_lock from
// before this call until after the save.
Result<std::vector<Share>> load_shares(const fs::path& root, std::string_view project_id) {
  auto path = share_file(root, project_id);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known to be absent is an empty list. Any other failure to open is an error,
    // because a caller that took it for empty would save over the shares already there.
    if (!fs::exists(*path, ec) && !ec) return std::vector<Share>{};
    return fail("read " + path->string() + ": " + (ec ? ec.message() : std::string("cannot open")));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("read " + path->string() + ": read failed");
  auto list = json::read<std::vector<Share>>(s.str());
  if (!list) return fail("parse " + path->string() + ": " + list.error().text());
  return std::move(*list);
}

// Rewrites the whole file, so the list passed in must be complete.
Status save_shares(const fs::path& root, std::string_view project_id,
                                      const std::vector<Share>& shares) {
  // Has to come before the write, because write_file_mkdirs would create the missing project
  // folder again.
  if (project_gone(root, project_id)) return fail("no such project: " + std::string(project_id));
  auto path = share_file(root, project_id);
  if (!path) return std::unexpected(path.error());
  json::Array arr;
  for (const auto& s : shares) arr.push_back(json::to_value(s));
  std::string text = json::write_pretty(json::Value(std::move(arr)));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (auto w = project::write_file_mkdirs(*path, text); !w) return fail(w.error().message);
  return {};
}

// The length is counted after trimming and the trimmed text is what gets stored: "  Docs  "
// becomes "Docs", and a name of blanks counts as 0 and is refused.
Result<std::string> validate_name(std::string_view name) {
  const std::string_view t = text::trim(name);
  const std::size_t n = text::char_count(t);
  if (n < 1 || n > 80) return fail("a share name must be 1-80 characters");
  return std::string(t);
}

// Absent means "all", but a value that is given must match exactly, so "Code" and an empty string
// are both refused.
Result<std::string> validate_lens(const std::optional<std::string>& lens) {
  if (!lens) return std::string("all");
  if (*lens == "all" || *lens == "knowledge" || *lens == "code") return *lens;
  return fail("lens must be one of all, knowledge, code \u2014 got '" + *lens + "'");
}

std::uint32_t clamp_rate(std::uint32_t rate) { return std::clamp<std::uint32_t>(rate, 1, 120); }

// Name and lens are checked before the lock is taken, so a bad request costs no file access and
// holds up no other writer.
Result<Created> create_share(const fs::path& root, std::string_view project_id, std::string_view name,
                                          const std::optional<std::string>& lens,
                                          std::optional<std::uint32_t> rate_per_min, const Maker& by) {
  auto n = validate_name(name);
  if (!n) return std::unexpected(n.error());
  auto l = validate_lens(lens);
  if (!l) return std::unexpected(l.error());
  const std::uint32_t rate = clamp_rate(rate_per_min.value_or(20));
  // Held from load to save; otherwise two callers could load the same list and the later save
  // would lose the other's share.
  std::lock_guard hold(shares_lock());
  auto list = load_shares(root, project_id);
  if (!list) return std::unexpected(list.error());
  std::string id;
  // Draws 0 to 7 are compared with this project's ids and redrawn on a clash; the ninth is taken
  // as it comes, which bounds the loop.
  for (int draw = 0; draw <= 8; ++draw) {
    id = "sh_" + machine_token::random_hex(4);
    if (draw == 8) break;
    if (std::none_of(list->begin(), list->end(), [&](const Share& s) { return s.id == id; })) break;
  }
  // The plain token leaves only through the returned Created, so it can't be shown again later.
  std::string token = std::string(kTokenPrefix) + machine_token::random_hex(24);
  Share s;
  s.id = id;
  s.name = std::move(*n);
  s.lens = std::move(*l);
  // The hash covers the prefix as well, so token_matches needs the whole "kgs_…" text.
  s.tokenHash = graph_util::sha256_hex(token);
  s.ratePerMin = rate;
  s.createdAt = time::now_rfc3339();
  s.maker = by.author;
  s.grantId = by.grant_id;
  list->push_back(s);
  if (auto saved = save_shares(root, project_id, *list); !saved) return std::unexpected(saved.error());
  // Reached only after a successful save. The cache lock is taken inside the shares lock here, and
  // the cache functions never take the shares lock, so the order can't reverse.
  forget_project(project_id);
  return Created{view(s), std::move(token)};
}

// The id is looked up before any field is checked, so an unknown share is reported even when the
// patch is invalid too. Fields are applied to the loaded copy one by one; if a later one is
// refused, the return skips the save and the file keeps its old values.
Result<ShareView> patch_share(const fs::path& root, std::string_view project_id, std::string_view sid,
                                           const PatchFields& patch) {
  std::lock_guard hold(shares_lock());
  auto list = load_shares(root, project_id);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Share& s) { return s.id == sid; });
  if (it == list->end()) return fail("no such share: " + std::string(sid));
  // Sets the stored flag only: turning on a share whose grant has ended still returns a view with
  // enabled false.
  if (patch.enabled) it->enabled = *patch.enabled;
  if (patch.name) {
    auto n = validate_name(*patch.name);
    if (!n) return std::unexpected(n.error());
    it->name = std::move(*n);
  }
  if (patch.lens) {
    auto l = validate_lens(patch.lens);
    if (!l) return std::unexpected(l.error());
    it->lens = std::move(*l);
  }
  if (patch.ratePerMin) it->ratePerMin = clamp_rate(*patch.ratePerMin);
  ShareView v = view(*it);
  if (auto saved = save_shares(root, project_id, *list); !saved) return std::unexpected(saved.error());
  forget_project(project_id);
  return v;
}

Status delete_share(const fs::path& root, std::string_view project_id, std::string_view sid) {
  std::lock_guard hold(shares_lock());
  auto list = load_shares(root, project_id);
  if (!list) return std::unexpected(list.error());
  const auto before = list->size();
  std::erase_if(*list, [&](const Share& s) { return s.id == sid; });
  // An unchanged size means nothing matched; the file is then left unwritten.
  if (list->size() == before) return fail("no such share: " + std::string(sid));
  if (auto saved = save_shares(root, project_id, *list); !saved) return std::unexpected(saved.error());
  forget_project(project_id);
  return {};
}

// A failed load, a share deleted in the meantime or a failed save just loses the count. It takes
// the writers' lock because it saves the whole list and would otherwise undo a concurrent patch.
// The id still belongs to the same project, so the cache is left alone.
void record_use(const fs::path& root, std::string_view project_id, std::string_view sid) {
  std::lock_guard hold(shares_lock());
  auto list = load_shares(root, project_id);
  if (!list) return;
  auto it = std::find_if(list->begin(), list->end(), [&](const Share& s) { return s.id == sid; });
  if (it == list->end()) return;
  it->uses += 1;
  it->lastUsedAt = time::now_rfc3339();
  (void)save_shares(root, project_id, *list);
}

bool token_matches(const Share& s, std::string_view presented) {
  if (presented.empty()) return false;
  const std::string h = graph_util::sha256_hex(presented);
  if (h.size() != s.tokenHash.size()) return false;
  // Each differing byte leaves bits in diff that later bytes can't clear ('a' ^ 'b' is 3), and the
  // loop has no early exit, so its time doesn't tell where the first mismatch is.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < h.size(); ++i)
    diff |= static_cast<unsigned char>(h[i]) ^ static_cast<unsigned char>(s.tokenHash[i]);
  return diff == 0;
}

// Returns a copy, since the entry may be erased once the lock is released. An empty result means
// only that the id isn't remembered, not that no such share exists.
std::optional<std::string> cached_project(std::string_view sid) {
  auto& c = share_projects();
  std::shared_lock hold(c.mu);
  if (auto it = c.by_share.find(sid); it != c.by_share.end()) return it->second;
  return std::nullopt;
}

void remember_project(std::string_view sid, std::string_view project_id) {
  auto& c = share_projects();
  std::unique_lock hold(c.mu);
  c.by_share.insert_or_assign(std::string(sid), std::string(project_id));
}

void forget_share(std::string_view sid) {
  auto& c = share_projects();
  std::unique_lock hold(c.mu);
  if (auto it = c.by_share.find(sid); it != c.by_share.end()) c.by_share.erase(it);
}

// The map is keyed by share, so finding a project's entries means walking all of it.
void forget_project(std::string_view project_id) {
  auto& c = share_projects();
  std::unique_lock hold(c.mu);
  std::erase_if(c.by_share, [&](const auto& kv) { return kv.second == project_id; });
}

}  // namespace rez::share

REZ_JSON_RECORD(rez::share::Share);
