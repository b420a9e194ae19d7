// The vault's entries on the server's KV version 2 mount: their paths, ids
// and custom metadata, the key-value requests and the listing cache.
#include <atomic>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "secrets/openbao/openbao.hpp"

namespace rez::openbao {

namespace {

// Goes up by one after each write or deletion that went through here, and does not go down. A
// caller can compare two readings of change_count to learn whether the entries changed in between.
std::atomic<std::uint64_t> g_kv_changes{0};

// The age a kept listing may reach. The test in cached_listing is >=, so a listing exactly two
// seconds old is already stale.
constexpr std::chrono::seconds kListingFresh{2};

// The segments of "v1/<mount>/<kind>/<path>", the mount and path split at '/'.
std::vector<std::string> kv_segments(const OpenBaoClient& c, std::string_view kind, std::string_view path, bool folder = false) {
  // With the mount "secret", the kind "data" and the path "global/github/token" this becomes v1,
  // secret, data, global, github, token. The pieces stay unescaped here, since build_url escapes
  // them one by one.
  std::vector<std::string> out{"v1"};
  auto add = [&](std::string_view text) {
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view piece = text.substr(0, slash);
      // Empty pieces are dropped, so a leading, doubled or trailing '/' in the mount or path adds
      // no empty segment to the URL.
      if (!piece.empty()) out.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
  };
  add(c.contract().mount);
  out.emplace_back(kind);
  add(path);
  // The empty last segment makes build_url end the address with '/', the form list_keys uses to
  // ask for a folder. It is added after the split because add would drop it.
  if (folder) out.emplace_back();
  return out;
}

// A character's position is its six-bit value, for the encoder and the decoder alike. Reordering
// the table would change the ids made from paths, and ids handed out earlier would no longer
// decode to their paths.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters. "Man" is 4D 61 6E, which splits into the six-bit values
// 19, 22, 5 and 46 and gives "TWFu".
std::string kv_b64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and the
  // subtraction would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kB64[(v >> k) & 63];
  }
  // One byte left over gives two characters and two bytes give three, without '=' padding. "M" is
  // 4D, whose bits filled up with zeros are the values 19 and 16, so it becomes "TQ".
  if (const std::size_t left = in.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (left == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Unpadded URL-safe Base64; none for any other character, a length that
// cannot end a text, or left-over bits that are not zero.
std::optional<std::string> kv_unb64url(std::string_view in) {
  // A single character beyond the groups of four carries six bits, too few for a byte, so no
  // encoder output has that length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : in) {
    // The search stops at 64 characters so that a NUL in the input does not match the terminator
    // of kB64.
    const char* at = std::char_traits<char>::find(kB64, 64, ch);
    if (!at) return std::nullopt;
    // The accumulator is not cleared between bytes. Old bits move out at the top, which is well
    // defined for an unsigned value, and the mask below picks only the byte wanted.
    acc = (acc << 6) | static_cast<unsigned>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "TQ" leaves four zero bits over and decodes to "M". "TR" would give the same byte with 0001
  // left over and is refused, so a path has one spelling of its id and not several.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Accepts a null pointer and treats a member of the wrong type like a missing one, so callers can
// pass the result of a lookup straight in.
std::optional<std::string> kv_text(const json::Value* o, std::string_view key) {
  if (!o || !o->is_object()) return std::nullopt;
  const json::Value* v = o->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The "p:" prefix keeps a project that is itself called "g" or "*" apart from the global and the
// complete listing. As in list_vault_entries, all wins over a project.
std::string kv_filter_key(const ListFilter& f) {
  if (f.all) return "*";
  return f.project ? "p:" + *f.project : std::string("g");
}

}  // namespace

// Hands out a copy made under the lock, so the caller can change it freely. A stale listing stays
// in the map until store_listing replaces it or clear_listings drops it. The steady clock keeps
// changes of the system time from affecting the age.
std::optional<std::vector<EntryMeta>> OpenBaoClient::cached_listing(const std::string& key) const {
  std::lock_guard lk(list_mu_);
  auto it = listings_.find(key);
  if (it == listings_.end() || std::chrono::steady_clock::now() - it->second.first >= kListingFresh)
    return std::nullopt;
  return it->second.second;
}

// The age counts from the moment of storing, which is after the requests that built the list, and
// storing again under the same key starts it anew.
void OpenBaoClient::store_listing(const std::string& key, std::vector<EntryMeta> list) const {
  std::lock_guard lk(list_mu_);
  listings_[key] = {std::chrono::steady_clock::now(), std::move(list)};
}

void OpenBaoClient::clear_listings() const {
  std::lock_guard lk(list_mu_);
  listings_.clear();
}

// The rule for one piece of an entry's path. A '/' inside a piece would change how parse_kv_path
// counts the pieces, and "." or ".." can be resolved away as a path step in a URL.
bool valid_path_part(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  // UTF-8: U+0080 to U+009F are C2 80 to C2 9F.
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (b == '/' || b < 0x20 || b == 0x7f) return false;
    // C2 85 is the control character U+0085 and is refused, while C2 A0, the no-break space,
    // passes. The check of i + 1 keeps the look-ahead inside the piece.
    if (b == 0xc2 && i + 1 < piece.size() && static_cast<unsigned char>(piece[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// Builds the two shapes parse_kv_path takes apart again: "global/github/token" without a project
// and "projects/web/github/token" with the project "web". The parts are checked before they are
// joined, since afterwards a '/' from a name could not be told from a separator.
Result<std::string> entry_path(const std::optional<std::string>& project, std::string_view service,
                               std::string_view name) {
  auto refuse = [](const char* what) {
    return fail(std::string("a vault ") + what + " cannot be empty, '.', '..' or contain '/' or control characters");
  };
  if (!valid_path_part(service)) return refuse("service");
  if (!valid_path_part(name)) return refuse("name");
  if (project && !valid_path_part(*project)) return refuse("project id");
  if (project) return "projects/" + *project + "/" + std::string(service) + "/" + std::string(name);
  return "global/" + std::string(service) + "/" + std::string(name);
}

// Tells the shapes apart by the first piece and the number of pieces, three for global and four
// for a project. Empty pieces are counted too, unlike in kv_segments, so "global/a/b/" has four
// pieces and is no entry.
std::optional<KvPath> parse_kv_path(std::string_view path) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto slash = path.find('/');
    pieces.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (pieces.size() == 3 && pieces[0] == "global") return KvPath{std::nullopt, pieces[1], pieces[2]};
  if (pieces.size() == 4 && pieces[0] == "projects") return KvPath{pieces[1], pieces[2], pieces[3]};
  return std::nullopt;
}

// The id is the path itself in an encoded form, so no table of ids is needed and path_of_id can
// undo it. "global/a/b" becomes "o-Z2xvYmFsL2EvYg".
std::string entry_id(std::string_view path) { return "o-" + kv_b64url(path); }

// An id that decodes is still refused unless the result is valid UTF-8 and has the shape of an
// entry's path, so an id cannot lead to other places on the mount such as a bare folder.
std::optional<std::string> path_of_id(std::string_view id) {
  if (id.size() < 2 || !id.starts_with("o-")) return std::nullopt;
  auto path = kv_unb64url(id.substr(2));
  if (!path || !text::valid_utf8(*path) || !parse_kv_path(*path)) return std::nullopt;
  return path;
}

// The order matters: custom_metadata stores an observed entry with share "local", and only the
// earlier test of "observed" turns it back into "never". Missing metadata compares unequal to both
// texts and ends as "local".
std::string sync_from_metadata(const json::Value* custom) {
  if (kv_text(custom, "observed") == "true") return "never";
  if (kv_text(custom, "share") == "shared") return "shared";
  return "local";
}

// Puts the description into a flat object of texts, the form KV version 2 accepts for custom
// metadata. That is why the tags are folded into one JSON text and a flag is the text "true" and
// not a boolean.
Result<json::Value> custom_metadata(std::string_view service, std::string_view name,
                                    const std::vector<std::string>& tags, std::string_view sync,
                                    std::string_view created_by) {
  json::Array list;
  for (const auto& t : tags) list.push_back(json::Value(t));
  const std::string tag_text = json::write(json::Value(std::move(list)));
  // The limit counts the JSON as written, with its brackets, quotes and escapes, and not the
  // characters of the tags alone.
  if (tag_text.size() > 500) return fail("a vault entry's tags are too long to store (500 bytes of JSON at most)");
  json::Object o;
  o.push_back("service", std::string(service));
  o.push_back("name", std::string(name));
  o.push_back("tags", tag_text);
  // "pending" and "conflict" are both kept as "shared", so sync_from_metadata cannot give them
  // back; after a round trip they read "shared".
  o.push_back("share", sync == "shared" || sync == "pending" || sync == "conflict" ? "shared" : "local");
  o.push_back("createdBy", std::string(created_by));
  if (sync == "never") o.push_back("observed", "true");
  return json::Value(std::move(o));
}

// The name, service and project come from the path, so the copies of service and name in the
// custom metadata have no say here. Damaged metadata costs an entry its tags or times but does not
// hide it; only a path of the wrong shape gives none.
std::optional<EntryMeta> entry_from_metadata(std::string_view path, const json::Value& data) {
  auto where = parse_kv_path(path);
  if (!where) return std::nullopt;
  EntryMeta e;
  e.id = entry_id(path);
  e.name = where->name;
  e.service = where->service;
  e.project = where->project;
  const json::Value* custom = data.is_object() ? data.find("custom_metadata") : nullptr;
  if (auto tags = kv_text(custom, "tags"))
    if (auto parsed = json::parse(*tags); parsed && parsed->is_array()) {
      // The tags are taken all or not at all: with ["a", 1] stored the entry shows no tags, rather
      // than only "a".
      bool all_text = true;
      for (const auto& t : parsed->as_array()) all_text = all_text && t.is_string();
      if (all_text)
        for (const auto& t : parsed->as_array()) e.tags.push_back(t.as_string());
    }
  e.created_at = kv_text(&data, "created_time").value_or("");
  // Without an update time the creation time stands in, and when both are missing both are empty.
  e.updated_at = kv_text(&data, "updated_time").value_or(e.created_at);
  e.sync = sync_from_metadata(custom);
  return e;
}

// The cache is emptied before the counter moves, so a caller that reacts to the new count does not
// meet a listing stored before the clearing.
void invalidate(const OpenBaoClient& c) {
  c.clear_listings();
  g_kv_changes.fetch_add(1);
}

std::uint64_t change_count() { return g_kv_changes.load(); }

// Has three outcomes: an error, none for a path the server does not know, and the "data" object of
// the answer. Callers must test both layers before they use the value.
Result<std::optional<json::Value>> read_metadata(const OpenBaoClient& c, std::string_view path) {
  auto a = c.send_authed("GET", kv_segments(c, "metadata", path), std::nullopt);
  if (!a) return std::unexpected(a.error());
  // Must come before check_status, which turns a 404 into an error.
  if (a->status == 404) return std::optional<json::Value>{};
  auto body = c.check_status("reading metadata/" + std::string(path), *a);
  if (!body) return std::unexpected(body.error());
  const json::Value* data = body->is_object() ? body->find("data") : nullptr;
  if (!data) return std::optional<json::Value>{};
  return std::optional<json::Value>(*data);
}

// Deleting under "metadata" removes the entry with all its versions, where a delete under "data"
// would only mark the newest one. A path already gone counts as success, so a deletion can be
// repeated, and the counter rises then too.
Status delete_entry(const OpenBaoClient& c, std::string_view path) {
  auto a = c.send_authed("DELETE", kv_segments(c, "metadata", path), std::nullopt);
  if (!a) return std::unexpected(a.error());
  if (a->status != 404)
    if (auto ok = c.check_status("deleting metadata/" + std::string(path), *a); !ok) return std::unexpected(ok.error());
  g_kv_changes.fetch_add(1);
  return {};
}

// Replaces only the description and leaves the value's versions alone. It touches neither the
// counter nor the listing cache; that is up to the caller, once its whole write is done.
Status write_metadata(const OpenBaoClient& c, std::string_view path, const json::Value& custom) {
  const json::Value meta(json::Object{{"custom_metadata", custom}});
  auto m = c.send_authed("POST", kv_segments(c, "metadata", path), meta);
  if (!m) return std::unexpected(m.error());
  if (auto ok = c.check_status("writing metadata/" + std::string(path), *m); !ok) return std::unexpected(ok.error());
  return {};
}

// Takes two requests, the value first and the description second. If the first fails, nothing more
// is sent. If only the second fails, its error is returned after the clean-up below, even when
// that clean-up works.
Status write_value(const OpenBaoClient& c, std::string_view path, std::string_view value, const json::Value& custom) {
  const json::Value data(json::Object{{"data", json::Value(json::Object{{"value", json::Value(std::string(value))}})}});
  auto a = c.send_authed("POST", kv_segments(c, "data", path), data);
  if (!a) return std::unexpected(a.error());
  if (auto ok = c.check_status("writing data/" + std::string(path), *a); !ok) return std::unexpected(ok.error());
  Status described = write_metadata(c, path, custom);
  if (described) {
    invalidate(c);
    return {};
  }
  // A path this very write made, still without its description, is taken
  // away again; an older entry keeps its new version.
  if (auto now = read_metadata(c, path); now && *now) {
    const json::Value* v = (*now)->find("current_version");
    const json::Value* cm = (*now)->find("custom_metadata");
    // Version 1 alone does not prove this write made the path's description-less state, so both
    // tests must hold. An entry now at version 3, or one at version 1 that has a description, is
    // left in place.
    const bool first = v && v->is_integer() && json::write(*v) == "1";
    const bool bare = !cm || cm->is_null() || (cm->is_object() && cm->as_object().empty());
    // The outcome is dropped on purpose: the caller needs the reason the description failed, and
    // an error of the clean-up would hide it.
    if (first && bare) (void)delete_entry(c, path);
  }
  return described;
}

// Returns the names as the server gives them, with a '/' at the end of those that are folders.
// list_entries and list_folder_entries rely on that mark to tell folders from entries.
Result<std::vector<std::string>> list_keys(const OpenBaoClient& c, std::string_view folder) {
  auto a = c.send_authed("LIST", kv_segments(c, "metadata", folder, true), std::nullopt);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> out;
  // The server answers 404 for a folder with nothing in it, so a vault without entries gives an
  // empty list and no error.
  if (a->status == 404) return out;
  auto body = c.check_status("listing metadata/" + std::string(folder) + "/", *a);
  if (!body) return std::unexpected(body.error());
  const json::Value* data = body->is_object() ? body->find("data") : nullptr;
  const json::Value* keys = data && data->is_object() ? data->find("keys") : nullptr;
  if (keys && keys->is_array())
    for (const auto& k : keys->as_array())
      if (k.is_string()) out.push_back(k.as_string());
  return out;
}

// Sends one request for the names and one more for each entry, so a full listing grows slower with
// the number of entries; list_vault_entries keeps its result for that reason. On an error the
// entries found so far stay in out.
Status list_folder_entries(const OpenBaoClient& c, std::string_view folder, std::vector<EntryMeta>& out) {
  auto names = list_keys(c, folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (n.ends_with('/')) continue;
    const std::string path = std::string(folder) + "/" + n;
    auto meta = read_metadata(c, path);
    if (!meta) return std::unexpected(meta.error());
    // An entry deleted between the listing and this read is passed over, so that it does not fail
    // the whole listing.
    if (!*meta) continue;
    if (auto e = entry_from_metadata(path, **meta)) out.push_back(std::move(*e));
  }
  return {};
}

// Goes down exactly one level, from the prefix to its services. Under "global" the key "github/"
// leads to the folder "global/github", while a key without '/' lies too high to be an entry and is
// skipped.
Status list_entries(const OpenBaoClient& c, std::string_view prefix, std::vector<EntryMeta>& out) {
  auto folders = list_keys(c, prefix);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& f : *folders) {
    if (!f.ends_with('/')) continue;
    if (auto got = list_folder_entries(c, std::string(prefix) + "/" + f.substr(0, f.size() - 1), out); !got)
      return got;
  }
  return {};
}

Result<std::optional<EntryMeta>> read_entry(const OpenBaoClient& c, std::string_view path) {
  auto meta = read_metadata(c, path);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return std::optional<EntryMeta>{};
  // May still be none when metadata exists, because a path that is not of an entry's shape gives
  // no EntryMeta.
  return entry_from_metadata(path, **meta);
}

namespace {
// The answer to a GET of a path's data; none on 404.
Result<std::optional<json::Value>> kv_data_answer(const OpenBaoClient& c, std::string_view path) {
  auto a = c.send_authed("GET", kv_segments(c, "data", path), std::nullopt);
  if (!a) return std::unexpected(a.error());
  if (a->status == 404) return std::optional<json::Value>{};
  auto body = c.check_status("reading data/" + std::string(path), *a);
  if (!body) return std::unexpected(body.error());
  return std::optional<json::Value>(std::move(*body));
}
// A member of an object, none when either is missing.
const json::Value* kv_member(const json::Value* v, std::string_view key) {
  // Passing null through lets lookups be nested without a test at each level; a gap at the first
  // level simply comes out as null at the end.
  return v && v->is_object() ? v->find(key) : nullptr;
}
}  // namespace

Result<std::optional<json::Value>> read_data(const OpenBaoClient& c, std::string_view path) {
  auto body = kv_data_answer(c, path);
  if (!body || !*body) return body;
  // The word appears twice because the outer "data" wraps the server's answer and the inner one is
  // the record that was written. An inner value that is no object, such as null, gives none.
  const json::Value* inner = kv_member(kv_member(&**body, "data"), "data");
  if (!inner || !inner->is_object()) return std::optional<json::Value>{};
  return std::optional<json::Value>(*inner);
}

Result<std::optional<KvEntry>> read_kv_entry(const OpenBaoClient& c, std::string_view path) {
  auto body = kv_data_answer(c, path);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<KvEntry>{};
  const json::Value* outer = kv_member(&**body, "data");
  KvEntry out;
  const json::Value* data = kv_member(outer, "data");
  // Unlike read_data, a record that is missing or no object becomes an empty object, so the
  // entry's metadata still reaches the caller.
  out.data = data && data->is_object() ? *data : json::Value(json::Object{});
  const json::Value* meta = kv_member(outer, "metadata");
  if (const json::Value* custom = kv_member(meta, "custom_metadata"); custom && custom->is_object())
    for (const auto& [k, v] : custom->as_object())
      if (v.is_string()) out.custom_metadata.emplace(k, v.as_string());
  if (const json::Value* t = kv_member(meta, "created_time"); t && t->is_string()) out.created_time = t->as_string();
  return std::optional<KvEntry>(std::move(out));
}

// With "login/user" the first round looks up "login" and the second looks up "user" inside it. A
// gap on the way leaves v null for the remaining rounds. Since '/' always splits, a member whose
// own name contains one cannot be reached.
Result<std::optional<std::string>> read_field(const OpenBaoClient& c, std::string_view path, std::string_view field) {
  auto data = read_data(c, path);
  if (!data) return std::unexpected(data.error());
  // A field with '/' names a member of a member.
  const json::Value* v = *data ? &**data : nullptr;
  for (std::size_t from = 0;;) {
    const std::size_t cut = field.find('/', from);
    v = kv_member(v, field.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (v->is_string()) return std::optional<std::string>(v->as_string());
  // Values that are not text come back as JSON, so the number 5 reads "5" and an object keeps its
  // braces. A null was already answered as none above.
  return std::optional<std::string>(json::write(*v));
}

// Answers from the cache when it can. Otherwise a project filter lists that project alone, no
// filter lists the global entries, and all lists the global ones followed by each project's.
Result<std::vector<EntryMeta>> list_vault_entries(const OpenBaoClient& c, const ListFilter& filter) {
  const std::string key = kv_filter_key(filter);
  if (auto kept = c.cached_listing(key)) return std::move(*kept);
  std::vector<EntryMeta> out;
  if (!filter.all && filter.project) {
    if (!valid_path_part(*filter.project))
      return fail("a vault project id cannot be empty, '.', '..' or contain '/' or control characters");
    if (auto got = list_entries(c, "projects/" + *filter.project, out); !got) return std::unexpected(got.error());
  } else {
    if (auto got = list_entries(c, "global", out); !got) return std::unexpected(got.error());
    if (filter.all) {
      auto projects = list_keys(c, "projects");
      if (!projects) return std::unexpected(projects.error());
      for (const auto& p : *projects) {
        // Project folders arrive as "web/", and the part before the '/' is the project. A key
        // without one is no folder and is skipped.
        const auto slash = p.find('/');
        if (slash == std::string::npos) continue;
        if (auto got = list_entries(c, "projects/" + p.substr(0, slash), out); !got)
          return std::unexpected(got.error());
      }
    }
  }
  // Reached only when the requests above went through, so a listing cut short by an error is
  // returned as that error and is not kept.
  c.store_listing(key, out);
  return out;
}

// The report has a lock of its own, so reading or replacing it does not wait for the listing
// cache. status_json shows the latest one through import_report, which gives out a copy.
void OpenBaoClient::set_import_report(json::Value report) const {
  std::lock_guard lk(import_mu_);
  import_ = std::move(report);
}

json::Value OpenBaoClient::import_report() const {
  std::lock_guard lk(import_mu_);
  return import_;
}

// Stores a whole record where write_value stores a single text under "value", so a record can have
// several members, as the seed key's does. The counter moves only when both requests have
// succeeded.
Status write_data(const OpenBaoClient& c, std::string_view path, const json::Value& record, const json::Value& custom) {
  const json::Value data(json::Object{{"data", record}});
  auto a = c.send_authed("POST", kv_segments(c, "data", path), data);
  if (!a) return std::unexpected(a.error());
  if (auto ok = c.check_status("writing data/" + std::string(path), *a); !ok) return std::unexpected(ok.error());
  if (auto described = write_metadata(c, path, custom); !described) return described;
  g_kv_changes.fetch_add(1);
  return {};
}

namespace {

// The seed key's record on the server, or the entry's own refusal.
Result<json::Value> kv_seed_record(const PlainEntry& e, json::Value& custom) {
  auto parsed = json::parse(e.value);
  if (!parsed) return fail("the local seed key is not what REZ wrote: " + parsed.error().text());
  // kv_text gives none when the parsed text is no object, so that case ends in the same refusal as
  // a missing member.
  auto text_of = [&](std::string_view k) { return kv_text(&*parsed, k); };
  const auto value = text_of("value"), recipient = text_of("recipient");
  if (!value || value->empty() || !recipient || recipient->empty())
    return fail("the local seed key has no value or recipient");
  json::Object meta{{"createdBy", json::Value("import")}};
  // Only a boolean true is carried over, as the text "true"; with false or anything else the mark
  // is left out.
  if (const json::Value* x = parsed->is_object() ? parsed->find("exported") : nullptr; x && x->is_bool() && x->as_bool())
    meta.push_back("exported", "true");
  custom = json::Value(std::move(meta));
  return json::Value(json::Object{{"value", json::Value(*value)}, {"recipient", json::Value(*recipient)}});
}

// Tells trouble with the server from trouble with one entry by how the sentence begins. It relies
// on the prefixes that unavailable and backend_error put in front, so text added before them would
// turn a server failure into a per-entry one.
bool kv_stops_import(const std::string& sentence) {
  return sentence.starts_with(kUnavailable) || sentence.starts_with(kBackendError);
}

}  // namespace

// Copies entries to the server without overwriting what is there. With three entries, of which one
// exists, one is new and one has '/' in its name, the report says imported 1, skipped 1 and one
// sentence under "failed".
Result<json::Value> import_entries(const OpenBaoClient& c, const std::vector<PlainEntry>& entries) {
  std::uint64_t imported = 0, skipped = 0;
  json::Array failed;
  for (const auto& e : entries) {
    // The global entry "seed/age-key" has a fixed path and a record of its own form, so it does
    // not go through entry_path and write_value like the others.
    const bool seed = !e.project && e.service == "seed" && e.name == "age-key";
    // Starts out as success, and the branches that find an entry already there leave it so;
    // was_there then decides which count goes up.
    Status done;
    bool was_there = false;
    if (seed) {
      auto there = read_metadata(c, kSeedKeyPath);
      if (!there) done = std::unexpected(there.error());
      else if (*there) was_there = true;
      else {
        json::Value custom;
        auto record = kv_seed_record(e, custom);
        done = record ? write_data(c, kSeedKeyPath, *record, custom) : Status(std::unexpected(record.error()));
      }
    } else {
      auto path = entry_path(e.project, e.service, e.name);
      if (!path) done = std::unexpected(path.error());
      else if (auto there = read_metadata(c, *path); !there) done = std::unexpected(there.error());
      else if (*there) was_there = true;
      else if (auto custom = custom_metadata(e.service, e.name, e.tags, e.sync, "import"); !custom)
        done = std::unexpected(custom.error());
      else
        done = write_value(c, *path, e.value, *custom);
    }
    if (!done) {
      // A server failure would meet the remaining entries too, so the import ends here with an
      // error and no report. Entries written before stay, and a later run counts them as skipped.
      if (kv_stops_import(done.error().message)) return std::unexpected(done.error());
      failed.push_back(json::Value(e.service + "/" + e.name + ": " + done.error().message));
      continue;
    }
    ++(was_there ? skipped : imported);
  }
  json::Object o;
  o.push_back("imported", json::Value(imported));
  o.push_back("skipped", json::Value(skipped));
  o.push_back("failed", json::Value(std::move(failed)));
  o.push_back("from", "vault.json");
  o.push_back("at", time::now_rfc3339());
  o.push_back("addr", c.addr());
  o.push_back("note", std::string(kImportNote));
  return json::Value(std::move(o));
}

// Asks the server on each call through health, so it can take as long as a request may. A failure
// becomes part of the answer and is not returned as an error.
json::Value status_json(const OpenBaoClient& c) {
  json::Value version;
  json::Value error;
  std::string state = "ready";
  if (auto h = c.health()) {
    if (const json::Value* v = h->find("version"); v && v->is_string()) version = *v;
  } else {
    const std::string& why = h.error().message;
    // The state is read from the wording of the error: "is sealed" comes from
    // OpenBaoClient::sealed and "is unreachable" from OpenBaoClient::send. Rewording those
    // sentences would make the state fall back to "unavailable".
    state = why.find("is sealed") != std::string::npos        ? "sealed"
            : why.find("is unreachable") != std::string::npos ? "unreachable"
                                                               : "unavailable";
    error = json::Value(why);
  }
  json::Object o;
  o.push_back("backend", "openbao");
  o.push_back("state", state);
  o.push_back("addr", c.addr());
  o.push_back("mode", c.contract().mode);
  o.push_back("mount", c.contract().mount);
  o.push_back("version", version);
  o.push_back("error", error);
  o.push_back("import", c.import_report());
  return json::Value(std::move(o));
}

}  // namespace rez::openbao
