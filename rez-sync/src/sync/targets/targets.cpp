/*
 * Keeps the machine's sync targets as one JSON array under a single setting, and turns a stored
 * record into something a sync can use. A change takes the process lock, loads the whole list,
 * edits it in memory and writes it all back; add_target and update also pass the record through
 * check_target and then clashes before storing it. Lookups return copies, so a record in hand does
 * not follow later changes. Opening and testing a target work from the record alone and touch
 * neither the setting nor the lock.
 */
#include "sync/targets/targets.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"
#include "sync/folder/folder.hpp"
#include "sync/gitremote/gitremote.hpp"

namespace rez::sync::targets {

namespace fs = std::filesystem;

const json::Record<TargetConfig>& TargetConfig::json_record() {
  static const auto r = json::record<TargetConfig>(
      "TargetConfig", json::field("id", &TargetConfig::id), json::field("kind", &TargetConfig::kind),
      json::field("name", &TargetConfig::name), json::field("location", &TargetConfig::location),
      json::field("enabled", &TargetConfig::enabled).defaults_to(true),
      json::field("autoPull", &TargetConfig::autoPull).defaults_to(true),
      json::field("layout", &TargetConfig::layout), json::field("ssh", &TargetConfig::ssh),
      json::field("seen", &TargetConfig::seen).defaulted(), json::field("marker", &TargetConfig::marker),
      json::field("createdAt", &TargetConfig::createdAt).defaulted());
  return r;
}

const json::Words<Layout>& json_words(Layout) {
  static const json::Words<Layout> w{{"rez-folder", Layout::RezFolder}, {"plain", Layout::Plain}};
  return w;
}

std::optional<std::string> layout_text(std::optional<Layout> layout) {
  if (!layout) return std::nullopt;
  return std::string(json_words(Layout{}).text(*layout));
}

const json::Record<TargetInput>& TargetInput::json_record() {
  // The order of the fields is also the order of a request's array form, so a new field changes
  // what callers must send; `create` comes last because it alone may be left off the end.
  static const auto r = json::record<TargetInput>(
      "TargetInput", json::field("kind", &TargetInput::kind), json::field("name", &TargetInput::name),
      json::field("location", &TargetInput::location), json::field("enabled", &TargetInput::enabled),
      json::field("autoPull", &TargetInput::autoPull), json::field("layout", &TargetInput::layout),
      json::field("ssh", &TargetInput::ssh), json::field("create", &TargetInput::create).defaulted());
  return r;
}

namespace {

constexpr const char* kSetting = "sync.targets";

// "/mnt/usb//" gives "/mnt/usb" and "/" gives an empty view. The result points into the caller's
// text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Refuses a name or place another target (any but `self`) has already; the
// place is compared without trailing slashes and ignoring ASCII case.
Result<void, std::string> clashes(const std::vector<TargetConfig>& list, const TargetConfig& c, std::string_view self) {
  for (const auto& t : list) {
    // In an update the list still holds the old record of the target being changed; without this,
    // renaming "Server" to "server" would clash with itself.
    if (t.id == self) continue;
    if (text::ascii_iequals(t.name, c.name))
      return std::unexpected("there is a target called " + c.name + " already: pick another name");
    // Places clash only within one kind, while names clash across kinds: a folder "USB" blocks a
    // git target "usb". "/mnt/usb//" and "/MNT/USB" count as one place.
    if (t.kind == c.kind &&
        text::ascii_iequals(without_trailing_slashes(t.location), without_trailing_slashes(c.location)))
      return std::unexpected(std::string("that place is already a target"));
  }
  return {};
}

// A git target's layout when none is given: an ordinary repository on a
// web server, this system's folders anywhere else.
std::string default_layout(std::string_view location) {
  // An address such as "box:x" gives "rez-folder". check_target stores this value and git_settings
  // falls back on it, so both read a missing layout the same way.
  return location.starts_with("http://") || location.starts_with("https://") ? "plain" : "rez-folder";
}

// The text without its control characters (U+0000 to U+001F, U+007F to
// U+009F); what does not decode is kept as it is.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    // A control character goes with all its bytes: U+0085 is two bytes in UTF-8 and both are
    // skipped, while a byte that does not decode is copied unchanged.
    if (!(d.valid && (d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f)))) out.append(s.substr(0, len));
    s.remove_prefix(std::min(len, s.size()));
  }
  return out;
}

// "sync.targets" is read, changed and written whole: one change at a time
// in the process, so two changes never lose one another.
std::mutex& list_lock() {
  // This mutex is not recursive, so a function that holds it must not call another that takes it;
  // load_sync_targets and save_sync_targets leave it alone and can be called under it.
  static std::mutex m;
  return m;
}

}  // namespace

std::string new_target_id() {
  std::array<std::uint8_t, 5> b{};
  store::digest::random_bytes(b);
  // Each byte becomes two hex digits, so 5 bytes give 10. The size is passed explicitly because a
  // random byte may be zero, which would end a C string early.
  return "tgt_" + folder::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::vector<TargetConfig> load_sync_targets(StoreDb& db) {
  auto text = store::store_db::get_setting(db, kSetting);
  if (!text || !*text) return {};
  auto v = json::parse(**text);
  if (!v || !v->is_array()) return {};
  std::vector<TargetConfig> list;
  for (const auto& e : v->as_array()) {
    auto t = json::from_value<TargetConfig>(e);
    // One entry that does not read empties the whole result; a caller never gets a partial list.
    if (!t) return {};
    list.push_back(std::move(*t));
  }
  return list;
}

// Replaces the stored array as a whole, in the order of the list. The lock is not taken here:
// whoever changes the list holds it from the load to this write, or another thread's change could
// fall between.
Result<void, std::string> save_sync_targets(StoreDb& db, const std::vector<TargetConfig>& list) {
  json::Array a;
  for (const auto& t : list) a.push_back(json::to_value(t));
  if (auto st = store::store_db::put_setting(db, kSetting, json::write(json::Value(std::move(a)))); !st)
    return std::unexpected(store::store_db::error_display(st.error()));
  return {};
}

std::optional<TargetConfig> find_target(StoreDb& db, const std::string& target_id) {
  for (auto& t : load_sync_targets(db))
    if (t.id == target_id) return t;
  return std::nullopt;
}

Result<TargetConfig, std::string> check_target(TargetConfig c) {
  c.name = std::string(text::trim(without_controls(c.name)));
  if (c.name.empty())
    return std::unexpected(std::string("give the target a name you will recognise, such as \"USB stick\" or \"My VM\""));
  if (text::char_count(c.name) > 60) return std::unexpected(std::string("the name is longer than 60 characters"));
  c.location = std::string(text::trim(c.location));
  if (c.kind == "folder") {
    if (c.location.empty()) return std::unexpected(std::string("name the folder (a USB stick, a shared drive)"));
    if (!c.location.starts_with('/'))
      return std::unexpected(std::string("give the folder's full path, starting with / (or the drive letter on Windows)"));
    c.layout.reset();
    c.ssh.reset();
    return c;
  }
  if (c.kind == "git") {
    if (!c.layout) c.layout = default_layout(c.location);
    auto opened = gitremote::open(git_settings(c));
    if (!opened) return std::unexpected(opened.error());
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as no directory and does not
    // throw. A local path where no folder exists is not refused here.
    if (const auto* l = std::get_if<gitremote::LocalAddress>(&opened->address); l && fs::is_directory(l->path, ec))
      return std::unexpected(std::string("that is a folder on this machine: add it as a folder target"));
    return c;
  }
  return std::unexpected((c.kind.empty() ? std::string("a target with no kind") : c.kind) +
                         " is not a kind of target Rez has yet: folder or git (the Rez OS hub and Cloudflare come next)");
}

Result<TargetConfig, std::string> add_target(StoreDb& db, const std::string& device, const TargetInput& in) {
  // Held to the end, so the clash check still holds when the list is written; two threads adding
  // the same name cannot both pass it.
  std::lock_guard changing(list_lock());
  TargetConfig c;
  c.id = new_target_id();
  c.kind = in.kind.value_or("");
  c.name = in.name.value_or("");
  c.location = in.location.value_or("");
  c.enabled = in.enabled.value_or(true);
  c.autoPull = in.autoPull.value_or(true);
  c.layout = layout_text(in.layout);
  c.ssh = in.ssh;
  c.createdAt = time::now_rfc3339();
  auto checked = check_target(std::move(c));
  if (!checked) return checked;
  c = std::move(*checked);
  std::vector<TargetConfig> list = load_sync_targets(db);
  if (auto taken = clashes(list, c, ""); !taken) return std::unexpected(taken.error());
  if (c.kind == "folder") {
    // Comes after the checks because with `create` it can make a folder on the disk; a refused
    // name or place leaves nothing behind.
    auto f = folder::prepare(c.location, c.name, device, in.create);
    if (!f) return std::unexpected(f.error().message);
    // connect_target compares this id later to tell whether the same folder is still at that path.
    c.marker = f->marker_id();
  }
  list.push_back(c);
  if (auto s = save_sync_targets(db, list); !s) return std::unexpected(s.error());
  return c;
}

Result<void, std::string> mark_seen(StoreDb& db, const std::string& target_id, const std::string& project) {
  std::lock_guard changing(list_lock());
  auto list = load_sync_targets(db);
  // The binary search needs `seen` in order, which the sort after each addition keeps. An id the
  // list lacks changes nothing and is no error.
  for (auto& t : list)
    if (t.id == target_id && !std::binary_search(t.seen.begin(), t.seen.end(), project)) {
      t.seen.push_back(project);
      std::sort(t.seen.begin(), t.seen.end());
      t.seen.erase(std::unique(t.seen.begin(), t.seen.end()), t.seen.end());
    }
  return save_sync_targets(db, list);
}

Result<void, std::string> mark_seen(StoreDb& db, const std::string& target_id, const std::vector<std::string>& projects) {
  std::lock_guard changing(list_lock());
  auto list = load_sync_targets(db);
  bool added = false;
  for (auto& t : list) {
    if (t.id != target_id) continue;
    // A linear search, since names pushed in this loop break the order until the sort below. It
    // also sees those new names: with `seen` {"b"} and projects {"c","a","c"}, the second "c" is
    // found and the result is {"a","b","c"}.
    for (const auto& p : projects)
      if (std::find(t.seen.begin(), t.seen.end(), p) == t.seen.end()) {
        t.seen.push_back(p);
        added = true;
      }
    std::sort(t.seen.begin(), t.seen.end());
    t.seen.erase(std::unique(t.seen.begin(), t.seen.end()), t.seen.end());
  }
  if (!added) return {};
  return save_sync_targets(db, list);
}

Result<TargetConfig, std::string> update(StoreDb& db, const std::string& target_id, const TargetInput& in) {
  std::lock_guard changing(list_lock());
  auto list = load_sync_targets(db);
  auto it = std::find_if(list.begin(), list.end(), [&](const TargetConfig& t) { return t.id == target_id; });
  if (it == list.end()) return std::unexpected("no target " + target_id);
  // Edits go to a copy, and the list entry is replaced only once the checks and the clash test
  // have passed.
  TargetConfig c = *it;
  if (in.name) c.name = *in.name;
  if (in.enabled) c.enabled = *in.enabled;
  if (in.autoPull) c.autoPull = *in.autoPull;
  if (c.kind == "git") {
    if (in.layout) c.layout = layout_text(in.layout);
    // Replaced whole, not merged: giving only a port drops an identity file set before.
    if (in.ssh) c.ssh = in.ssh;
  }
  auto checked = check_target(std::move(c));
  if (!checked) return checked;
  c = std::move(*checked);
  if (auto taken = clashes(list, c, target_id); !taken) return std::unexpected(taken.error());
  *it = c;
  if (auto s = save_sync_targets(db, list); !s) return std::unexpected(s.error());
  return c;
}

Result<bool, std::string> remove(StoreDb& db, const std::string& target_id) {
  std::lock_guard changing(list_lock());
  auto list = load_sync_targets(db);
  const auto before = list.size();
  // Only the record goes; the folder or repository itself is not touched.
  std::erase_if(list, [&](const TargetConfig& t) { return t.id == target_id; });
  if (auto s = save_sync_targets(db, list); !s) return std::unexpected(s.error());
  return list.size() != before;
}

TargetResult<std::unique_ptr<SyncTarget>> connect_target(const TargetConfig& c, const std::string& device) {
  if (c.kind == "folder") {
    auto f = folder::open(c.location, c.name, device);
    if (!f) return std::unexpected(f.error());
    // A record without a marker skips this comparison.
    if (c.marker && f->marker_id() != *c.marker)
      return std::unexpected(SyncError::failed(
          "the sync folder at " + c.location + " is not the one you added as " + c.name +
              ": another stick or drive is mounted there. Nothing was sent to it. Add it as a new place if you mean "
              "it, or put the right one back",
          git::GitFailureKind::Local));
    return std::unique_ptr<SyncTarget>(std::make_unique<folder::FolderTarget>(std::move(*f)));
  }
  if (c.kind == "git") {
    auto opened = gitremote::open(git_settings(c));
    if (!opened) return std::unexpected(SyncError::failed(opened.error(), git::GitFailureKind::Local));
    return std::unique_ptr<SyncTarget>(std::make_unique<gitremote::GitTarget>(std::move(*opened)));
  }
  return std::unexpected(SyncError::failed(c.kind + " is not a kind of target", git::GitFailureKind::Local));
}

gitremote::GitRemoteSettings git_settings(const TargetConfig& c) {
  gitremote::GitRemoteSettings s;
  s.id = c.id;
  s.name = c.name;
  s.address = c.location;
  if (c.ssh) {
    s.identity_file = c.ssh->identityFile;
    s.port = c.ssh->port;
    s.known_hosts_file = c.ssh->knownHostsFile;
    s.host_keys = c.ssh->hostKeys;
  }
  s.plain = c.layout.value_or(default_layout(c.location)) == "plain";
  return s;
}

json::Value test_target(const TargetConfig& c, const std::string& device) {
  const json::Value null(nullptr);
  json::Object o;
  // Moves the report object out, so it can be used once and only while `o` is still empty; each
  // call below is itself returned.
  auto failed = [&](const std::string& hint, std::string_view cls) {
    o.push_back("reachable", false);
    o.push_back("canWrite", false);
    o.push_back("projects", null);
    o.push_back("hint", hint);
    o.push_back("class", std::string(cls));
    return json::Value(std::move(o));
  };
  if (c.kind == "git") {
    auto opened = gitremote::open(git_settings(c));
    if (!opened) return failed(opened.error(), "local");
    return gitremote::GitTarget(std::move(*opened)).check();
  }
  if (c.kind != "folder") return failed(c.kind + " is not a kind of target", "local");
  auto f = folder::open(c.location, c.name, device);
  if (!f) return failed(f.error().message, git::kind_name(f.error().failure));
  // Whether the user can write is found out by trying: an empty file is written and removed again.
  // Failure to remove it is ignored, since the answer is already known.
  const fs::path probe = f->root() / ".write-test";
  const bool can_write = folder::write_atomic(probe, "").has_value();
  std::error_code ec;
  fs::remove(probe, ec);
  o.push_back("reachable", true);
  o.push_back("canWrite", can_write);
  // null means the projects could not be listed; an empty array means the listing worked and found
  // none.
  if (auto list = f->list_projects()) {
    json::Array a;
    for (auto& p : *list) a.push_back(p);
    o.push_back("projects", json::Value(std::move(a)));
  } else {
    o.push_back("projects", null);
  }
  o.push_back("hint", can_write ? null : json::Value("the folder is there but this user cannot write in it"));
  o.push_back("class", null);
  return json::Value(std::move(o));
}

}  // namespace rez::sync::targets

REZ_JSON_RECORD(rez::sync::targets::TargetConfig);
REZ_JSON_RECORD(rez::sync::targets::TargetInput);
