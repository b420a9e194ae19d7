// Copy-back: after the OpenBao contract file went away, the entries written
// to that OpenBao meanwhile are brought into the local vault file through
// the live back end the switched-back notice keeps.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/json/value.hpp"
#include "base/time/time.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/logs/logs.hpp"

namespace rez::vault {

namespace {

namespace fs = std::filesystem;

// A failure of the OpenBao server itself (it cannot be used, or it failed):
// such a failure ends the whole copy-back.
bool copyback_server_failure(const Error& e) { return e.message.starts_with("vault backend"); }

// The vault file copied beside itself before values in it are replaced, the
// copy's path; none when there is no vault file to keep.
Result<std::optional<std::string>> copyback_keep_file() {
  const fs::path file = vault_file();
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return std::optional<std::string>();
  const auto secs = std::max<std::time_t>(std::time(nullptr), 0);
  const fs::path backup = file.string() + ".before-copy-back-" + std::to_string(secs);
  auto held = lock_vault_file();
  if (!held) return std::unexpected(held.error());
  fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("could not keep a copy of vault.json before replacing values in it: " + ec.message());
  ::chmod(backup.c_str(), 0600);
  return std::optional<std::string>(backup.string());
}

// The master key, fetched on the first local value read and wiped at the end.
struct CopybackKey {
  std::optional<MasterKey> key;
  ~CopybackKey() {
    if (key) sodium_memzero(key->data(), key->size());
  }
  Result<std::string> value_of(const VaultEntry& e) {
    if (!key) {
      auto k = master_key();
      if (!k) return std::unexpected(k.error());
      key = *k;
      sodium_memzero(k->data(), k->size());
    }
    return decrypt_value(*key, e.ciphertext, e.nonce);
  }
};

}  // namespace

Result<json::Value> copy_back(bool overwrite) {
  auto notice = switched_back();
  if (!notice) return fail("the vault has not gone back to the local file: there is nothing to copy");
  const auto client = notice->backend ? notice->backend->as_openbao() : nullptr;
  if (!client)
    return fail("Rez Zevireru has no connection to the OpenBao the vault left any more (it restarted since, or could "
                "not reach it): put " +
                openbao::contract_path().string() + " back to return to OpenBao");

  std::optional<std::string> backup;
  if (overwrite) {
    auto kept = copyback_keep_file();
    if (!kept) return std::unexpected(kept.error());
    backup = std::move(*kept);
  }
  auto local = load_entries();
  if (!local) return std::unexpected(local.error());
  auto remote = openbao::list_vault_entries(*client, openbao::ListFilter{});
  if (!remote) return std::unexpected(remote.error());

  std::uint64_t copied = 0, same = 0;
  json::Array differs, failed;
  CopybackKey key;
  for (const auto& r : *remote) {
    const std::string label = r.service + "/" + r.name;
    // The entry's own failure is listed; the server's ends the run.
    auto entry_failed = [&](const Error& e) -> bool {
      if (copyback_server_failure(e)) return true;
      failed.push_back(json::Value(label + ": " + e.message));
      return false;
    };
    auto path = openbao::path_of_id(r.id);
    if (!path) {
      failed.push_back(json::Value(label + ": it has no value in OpenBao"));
      continue;
    }
    auto value = openbao::read_field(*client, *path, "value");
    if (!value) {
      if (entry_failed(value.error())) return std::unexpected(value.error());
      continue;
    }
    if (!*value) {
      failed.push_back(json::Value(label + ": it has no value in OpenBao"));
      continue;
    }
    const auto counterpart = std::find_if(local->begin(), local->end(), [&](const VaultEntry& e) {
      return e.project == r.project && e.service == r.service && e.name == r.name;
    });
    if (counterpart != local->end()) {
      auto mine = key.value_of(*counterpart);
      const bool equal = mine && *mine == **value;
      if (mine) sodium_memzero(mine->data(), mine->size());
      if (equal) {
        ++same;
        sodium_memzero((*value)->data(), (*value)->size());
        continue;
      }
      if (!overwrite) {
        differs.push_back(json::Value(label));
        sodium_memzero((*value)->data(), (*value)->size());
        continue;
      }
    }
    // Copies stay on this machine: a new entry is local, a replaced one
    // keeps its state.
    auto stored = create_or_replace(r.service, r.name, **value, r.project, r.tags, "local");
    sodium_memzero((*value)->data(), (*value)->size());
    if (!stored) {
      if (entry_failed(stored.error())) return std::unexpected(stored.error());
      continue;
    }
    ++copied;
  }
  logs::info_with_details("vault", "copied " + std::to_string(copied) + " entries from OpenBao back to the local vault file (" +
                                       std::to_string(differs.size()) + " differ, " + std::to_string(failed.size()) +
                                       " failed)");
  json::Object o;
  o.push_back("copied", copied);
  o.push_back("same", same);
  o.push_back("differs", json::Value(std::move(differs)));
  o.push_back("failed", json::Value(std::move(failed)));
  o.push_back("overwrite", overwrite);
  o.push_back("at", time::now_rfc3339());
  if (backup) o.push_back("backup", *backup);
  json::Value result(std::move(o));
  record_copy_back(result);
  return result;
}

}  // namespace rez::vault
