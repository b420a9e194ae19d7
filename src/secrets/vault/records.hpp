#pragma once
// The vault's JSON forms: the scope of an entry, one reader for the request
// bodies and vault.json alike, and an entry as vault.json keeps it. Kept
// apart from local_file.hpp so that only the readers pull in the record
// framework.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::vault {

// {"type":"global"}, or {"type":"project","id":"<project id>"}.
struct GlobalScope {
  static constexpr std::string_view json_tag = "global";
  static const json::Record<GlobalScope>& json_record();
};
struct ProjectScope {
  std::string id;
  static constexpr std::string_view json_tag = "project";
  static const json::Record<ProjectScope>& json_record();
};
inline constexpr char kScopeName[] = "Scope";
inline constexpr char kScopeTag[] = "type";
using Scope = std::variant<GlobalScope, ProjectScope>;
using ScopeCodec = json::Tagged<kScopeName, kScopeTag, GlobalScope, ProjectScope>;

// The project of a scope; none for the global one.
std::optional<std::string> project_of(const Scope& s);
Scope scope_for(const std::optional<std::string>& project);
json::Value scope_json(const std::optional<std::string>& project);

// An entry of vault.json, members in the file's order.
enum class SyncState { Local, Shared, Pending, Conflict, Never };
const json::Words<SyncState>& json_words(SyncState);

struct StoredEntry {
  std::string id, name, service;
  Scope scope;
  std::vector<std::string> tags;
  std::string created_at, updated_at, ciphertext, nonce;
  SyncState sync = SyncState::Local;
  std::optional<RemoteStamp> remote;      // written as null when none
  std::optional<ConflictShadow> conflict;  // left out when none
  static const json::Record<StoredEntry>& json_record();
};

StoredEntry stored_form(const VaultEntry& e);
VaultEntry entry_of(StoredEntry s);

// The entries of vault.json's text, read as a sequence of stored forms
// would be (the same failures, at the same places): each element is read
// into a stored form of its own and moved into its entry as it comes, so
// the file's entries are never held twice over, and their room is taken
// once, from the text's size.
Result<std::vector<VaultEntry>, json::ReadError> read_file_text(std::string_view text);

// The whole of vault.json: the entries' array pretty-printed as
// json::write_pretty writes json::to_value of their stored forms, byte for
// byte, straight from the entries (a save of thousands of entries builds no
// value tree).
std::string file_text(const std::vector<VaultEntry>& entries);

}  // namespace rez::vault
