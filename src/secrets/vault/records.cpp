/*
 * Vault entries pass between their in-memory form and the JSON text of vault.json here. Reading
 * goes element by element: the record tables drive the parse into a StoredEntry, and entry_of
 * moves that into a VaultEntry. Writing the file skips the stored form and spells out the same
 * members by hand, so the member list stands both in StoredEntry's table and in file_text, and the
 * two must agree on names, order and what is left out. The tables are function-local statics,
 * built on first use and shared afterwards.
 */
#include "secrets/vault/records.hpp"

#include <initializer_list>
#include <utility>

#include "base/json/write.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::vault {

const json::Record<GlobalScope>& GlobalScope::json_record() {
  static const auto r = json::record<GlobalScope>("GlobalScope");
  return r;
}

const json::Record<ProjectScope>& ProjectScope::json_record() {
  // The "type" member is not listed here because ScopeCodec handles the tag; this table holds only
  // what is left.
  static const auto r = json::record<ProjectScope>("ProjectScope", json::field("id", &ProjectScope::id));
  return r;
}

std::optional<std::string> project_of(const Scope& s) {
  if (const auto* p = std::get_if<ProjectScope>(&s)) return p->id;
  return std::nullopt;
}

// Presence alone decides: an optional holding an empty string still gives a ProjectScope, with an
// empty id.
Scope scope_for(const std::optional<std::string>& project) {
  if (project) return ProjectScope{*project};
  return GlobalScope{};
}

json::Value scope_json(const std::optional<std::string>& project) { return ScopeCodec::write(scope_for(project)); }

// The unnamed argument only selects the overload for this enum, so callers pass SyncState{} and
// its value has no effect.
const json::Words<SyncState>& json_words(SyncState) {
  static const json::Words<SyncState> w{{"local", SyncState::Local},
                                        {"shared", SyncState::Shared},
                                        {"pending", SyncState::Pending},
                                        {"conflict", SyncState::Conflict},
                                        {"never", SyncState::Never}};
  return w;
}

const json::Record<RemoteStamp>& RemoteStamp::json_record() {
  using R = RemoteStamp;
  // Field order matters when reading too, since a record may come as an array: ["t","m","f"] gives
  // updatedAt "t", by "m" and fingerprint "f".
  static const auto r = json::record<R>("RemoteStamp", json::field("updatedAt", &R::updatedAt), json::field("by", &R::by),
                                        json::field("fingerprint", &R::fingerprint));
  return r;
}

const json::Record<ConflictShadow>& ConflictShadow::json_record() {
  using C = ConflictShadow;
  static const auto r =
      json::record<C>("ConflictShadow", json::field("ciphertext", &C::ciphertext), json::field("nonce", &C::nonce),
                      json::field("updatedAt", &C::updatedAt), json::field("by", &C::by));
  return r;
}

const json::Record<StoredEntry>& StoredEntry::json_record() {
  using S = StoredEntry;
  // A missing "tags" or "sync" takes the member's default, an empty list or Local. Any member
  // added, renamed or moved here needs the same change in file_text, which does not consult this
  // table.
  static const auto r = json::record<S>(
      "VaultEntry", json::field("id", &S::id), json::field("name", &S::name), json::field("service", &S::service),
      json::field<ScopeCodec>("scope", &S::scope), json::field("tags", &S::tags).defaulted(),
      json::field("createdAt", &S::created_at), json::field("updatedAt", &S::updated_at),
      json::field("ciphertext", &S::ciphertext), json::field("nonce", &S::nonce),
      json::field("sync", &S::sync).defaulted(), json::field("remote", &S::remote),
      json::field("conflict", &S::conflict).skip_if_empty());
  return r;
}

namespace {
// An entry's state as the file keeps it; a word it does not know is local.
SyncState stored_form_sync(std::string_view sync) {
  // This leniency is for entries in memory: "lost" becomes Local here, while the record reader
  // refuses a file whose "sync" says "lost".
  return json_words(SyncState{}).find(sync).value_or(SyncState::Local);
}
}  // namespace

StoredEntry stored_form(const VaultEntry& e) {
  StoredEntry s;
  s.id = e.id;
  s.name = e.name;
  s.service = e.service;
  s.scope = scope_for(e.project);
  s.tags = e.tags;
  s.created_at = e.created_at;
  s.updated_at = e.updated_at;
  s.ciphertext = e.ciphertext;
  s.nonce = e.nonce;
  s.sync = stored_form_sync(e.sync);
  s.remote = e.remote;
  s.conflict = e.conflict;
  return s;
}

// Taken by value so that a caller who is done with the stored form can move it in and its strings
// are handed on, not copied.
VaultEntry entry_of(StoredEntry s) {
  VaultEntry e;
  e.id = std::move(s.id);
  e.name = std::move(s.name);
  e.service = std::move(s.service);
  e.project = project_of(s.scope);
  e.tags = std::move(s.tags);
  e.created_at = std::move(s.created_at);
  e.updated_at = std::move(s.updated_at);
  e.ciphertext = std::move(s.ciphertext);
  e.nonce = std::move(s.nonce);
  e.sync = std::string(json_words(SyncState{}).text(s.sync));
  e.remote = std::move(s.remote);
  e.conflict = std::move(s.conflict);
  return e;
}

namespace {

// An entry as this system writes it takes over 300 bytes (its id, two
// times, nonce and sealed value pass 130 before the names and the layout),
// so room for the text's size over this holds every entry and the one a
// store may add. A file packed tighter by hand only makes the vector grow
// as it goes.
constexpr std::size_t kEntryBytesAtLeast = 256;

// One element of the file: read as its stored form, kept as its entry.
struct FileEntryCodec {
  static bool read(json::TextIn& in, VaultEntry& out) {
    // A fresh object for each element, so a member missing from one entry falls back to its
    // default and not to the previous entry's value. On failure the output entry is left
    // untouched.
    StoredEntry s;
    if (!json::Codec<StoredEntry>::read(in, s)) return false;
    out = entry_of(std::move(s));
    return true;
  }
};

// The file's array, its room taken before the sequence is read (which
// empties the vector and keeps that room).
struct FileEntriesCodec {
  static bool read(json::TextIn& in, std::vector<VaultEntry>& out) {
    // The added one keeps room for an entry even when the division gives zero, as for "[]". Packed
    // text is underestimated: 5000 entries of 130 bytes are 650000 bytes, which takes room for
    // 2540.
    out.reserve(in.text().size() / kEntryBytesAtLeast + 1);
    return json::ListCodec<VaultEntry, FileEntryCodec>::read(in, out);
  }
};

}  // namespace

// One bad element fails the whole read; the entries before it are not returned.
Result<std::vector<VaultEntry>, json::ReadError> read_file_text(std::string_view text) {
  return json::read<std::vector<VaultEntry>, FileEntriesCodec>(text);
}

namespace {

void records_member(std::string& out, std::string_view key, bool first) {
  // The separator goes before a member, not after it, so an optional last member such as
  // "conflict" can be left out without leaving a stray comma.
  out += first ? "\n    " : ",\n    ";
  json::quote_to(out, key);
  out += ": ";
}

void records_text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  records_member(out, key, first);
  json::quote_to(out, value);
}

// An object of text members one level into an entry, as write_pretty puts it.
void records_texts(std::string& out, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  bool first = true;
  out += '{';
  for (const auto& [key, value] : members) {
    out += first ? "\n      " : ",\n      ";
    first = false;
    json::quote_to(out, key);
    out += ": ";
    json::quote_to(out, value);
  }
  out += "\n    }";
}

}  // namespace

std::string file_text(const std::vector<VaultEntry>& entries) {
  // The loop below would put a line break between the brackets, whereas the pretty form of an
  // empty array is "[]".
  if (entries.empty()) return "[]";
  std::string out;
  // Only a starting size: longer entries make the string grow and do not change the result.
  out.reserve(entries.size() * 512);
  out += '[';
  bool first_entry = true;
  for (const auto& e : entries) {
    out += first_entry ? "\n  {" : ",\n  {";
    first_entry = false;
    records_text(out, "id", e.id, true);
    records_text(out, "name", e.name);
    records_text(out, "service", e.service);
    records_member(out, "scope", false);
    // The same choice as scope_for makes, written out with the tag first.
    if (e.project) {
      out += "{\n      \"type\": \"project\",\n      \"id\": ";
      json::quote_to(out, *e.project);
      out += "\n    }";
    } else {
      out += "{\n      \"type\": \"global\"\n    }";
    }
    records_member(out, "tags", false);
    if (e.tags.empty()) {
      out += "[]";
    } else {
      bool first_tag = true;
      out += '[';
      for (const auto& t : e.tags) {
        out += first_tag ? "\n      " : ",\n      ";
        first_tag = false;
        json::quote_to(out, t);
      }
      out += "\n    ]";
    }
    records_text(out, "createdAt", e.created_at);
    records_text(out, "updatedAt", e.updated_at);
    records_text(out, "ciphertext", e.ciphertext);
    records_text(out, "nonce", e.nonce);
    // Going through stored_form_sync keeps this equal to what stored_form would write, so an
    // unknown word goes out as "local".
    records_text(out, "sync", json_words(SyncState{}).text(stored_form_sync(e.sync)));
    records_member(out, "remote", false);
    if (e.remote)
      records_texts(out, {{"updatedAt", e.remote->updatedAt}, {"by", e.remote->by}, {"fingerprint", e.remote->fingerprint}});
    else
      out += "null";
    // Unlike "remote", which is written as null when there is none, an absent conflict leaves no
    // member at all, matching skip_if_empty in the table.
    if (e.conflict) {
      records_member(out, "conflict", false);
      records_texts(out, {{"ciphertext", e.conflict->ciphertext},
                          {"nonce", e.conflict->nonce},
                          {"updatedAt", e.conflict->updatedAt},
                          {"by", e.conflict->by}});
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

}  // namespace rez::vault
