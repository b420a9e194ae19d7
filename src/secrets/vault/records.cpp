#include "secrets/vault/records.hpp"

#include "secrets/vault/local_file.hpp"

namespace rez::vault {

const json::Record<GlobalScope>& GlobalScope::json_record() {
  static const auto r = json::record<GlobalScope>("GlobalScope");
  return r;
}

const json::Record<ProjectScope>& ProjectScope::json_record() {
  static const auto r = json::record<ProjectScope>("ProjectScope", json::field("id", &ProjectScope::id));
  return r;
}

std::optional<std::string> project_of(const Scope& s) {
  if (const auto* p = std::get_if<ProjectScope>(&s)) return p->id;
  return std::nullopt;
}

Scope scope_for(const std::optional<std::string>& project) {
  if (project) return ProjectScope{*project};
  return GlobalScope{};
}

json::Value scope_json(const std::optional<std::string>& project) { return ScopeCodec::write(scope_for(project)); }

const json::Words<SyncWord>& json_words(SyncWord) {
  static const json::Words<SyncWord> w{{"local", SyncWord::Local},
                                       {"shared", SyncWord::Shared},
                                       {"pending", SyncWord::Pending},
                                       {"conflict", SyncWord::Conflict},
                                       {"never", SyncWord::Never}};
  return w;
}

namespace {
bool records_no_conflict(const json::Value& v) { return v.is_null(); }
}  // namespace

const json::Record<StoredEntry>& StoredEntry::json_record() {
  using S = StoredEntry;
  static const auto r = json::record<S>(
      "VaultEntry", json::field("id", &S::id), json::field("name", &S::name), json::field("service", &S::service),
      json::field<ScopeCodec>("scope", &S::scope), json::field("tags", &S::tags).defaulted(),
      json::field("createdAt", &S::created_at), json::field("updatedAt", &S::updated_at),
      json::field("ciphertext", &S::ciphertext), json::field("nonce", &S::nonce),
      json::field("sync", &S::sync).defaulted(), json::field("remote", &S::remote).defaulted(),
      json::field("conflict", &S::conflict).defaulted().skip_if(&records_no_conflict));
  return r;
}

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
  s.sync = json_words(SyncWord{}).find(e.sync).value_or(SyncWord::Local);
  s.remote = e.remote;
  s.conflict = e.conflict;
  return s;
}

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
  e.sync = std::string(json_words(SyncWord{}).text(s.sync));
  e.remote = std::move(s.remote);
  e.conflict = std::move(s.conflict);
  return e;
}

}  // namespace rez::vault
