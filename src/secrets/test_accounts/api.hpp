#pragma once
// What the Test accounts page does with the stored accounts: the overview of
// every catalogue row (never a value), pasting an outside service's
// credentials, removing a stored account, the machine's age seed key (made
// once, handed over once, replaced on request) and the encrypted bundle file.
// Every call blocks; failures are sentences whose start or wording picks the
// route's status (error_status).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::test_accounts {

// 503 for "vault backend unavailable…", 502 for "vault backend error…", 409
// for a sentence holding "already exported", 412 for one holding "is not
// installed", else 400.
unsigned error_status(std::string_view sentence);

// {backend, ownerOnly, rows, seedKey, bundle, tools}.
Result<json::Value> overview();

// The row's own non-blank fields laid over what is stored, with source
// "pasted" and the expiry given (a date or a time); for cloudflare/token the
// token is checked with Cloudflare first (a failed check is a note).
// {stored, expiresAt, notes}.
Result<json::Value> paste_account(const std::string& service, const std::string& name,
                                  const std::map<std::string, std::string>& fields,
                                  const std::optional<std::string>& expires_at);
// Nothing stored is no failure; os and people rows are refused.
Status remove_account(const std::string& service, const std::string& name);

// "'<text>' is not a date — …" unless a YYYY-MM-DD date, or such a date, 'T'
// and HH:MM:SS with anything after.
Status check_expiry(std::string_view text);

// The machine's seed key.
struct SeedKey {
  std::string value;      // the age secret key line
  std::string recipient;  // the public key
  bool exported = false;
};
Result<std::optional<SeedKey>> load_seed_key();
Status store_seed_key(const SeedKey& key);
// {"present": false} or {"present": true, "recipient", "exported"}.
Result<json::Value> seed_key_status();
// {created: false, seedKey} when a key is held; else one made:
// {created: true, rotated: false, seedKey}.
Result<json::Value> make_seed_key_if_missing();
// The key file's two lines, once; the key is then marked exported.
Result<std::string> export_seed_key();
// A new key in place of the held one: {created: true, rotated: true, seedKey}.
Result<json::Value> rotate_seed_key();

// test-accounts.sops.yaml in the configuration folder.
std::filesystem::path bundle_path();
// The file's text, or "no bundle yet (<reason>)".
Result<std::string> read_bundle_text();
// Every stored account encrypted by sops to the seed key and the further
// age recipients, written as the bundle file: {path, entries, recipients,
// bytes}; "sops is not installed — …" without sops.
Result<json::Value> encrypt_bundle(const std::vector<std::string>& extra_recipients);
// A bundle's text decrypted with the seed key; each rez/test/<service>/<name>
// entry of a catalogue row this machine does not hold is stored as seeded:
// {stored, kept, skipped}.
Result<json::Value> import_bundle(const std::string& content);

}  // namespace rez::test_accounts
