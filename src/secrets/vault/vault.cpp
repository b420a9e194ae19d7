/*
 * The vault's backend is chosen here and kept per configuration folder: OpenBao when its contract
 * file can be read and connected to, the local file when there is no contract, and an unavailable
 * backend when either step fails. Callers come through current_backend, which answers from the
 * cache or opens anew under a lock. Each open also compares the new backend with the previous one
 * and with a small record on disk, so that a fall back from OpenBao to the local file raises a
 * notice, even across a restart. The remaining functions report, dismiss or update that notice, or
 * turn error sentences into HTTP statuses.
 */
#include "secrets/vault/vault.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/backends.hpp"
#include "service/logs/logs.hpp"

namespace rez::vault {

namespace {

// The contract file's modification time, none when it cannot be read.
std::optional<timespec> contract_mtime() {
  struct stat st{};
  if (::stat(openbao::contract_path().c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  // Two missing times count as equal, so a cached backend stays valid for as long as there is no
  // contract file; a file that appears or disappears counts as a change.
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

struct CacheEntry {
  std::optional<timespec> mtime;
  std::chrono::steady_clock::time_point opened;
  std::shared_ptr<const VaultBackend> backend;
};

// The mutex mu guards the map and is held only briefly, while open_mu is held through a whole open
// so that threads do not connect at the same time. Where both are needed, open_mu is taken first;
// keep that order to avoid a deadlock.
struct Cache {
  std::shared_mutex mu;
  std::map<std::string, CacheEntry> by_folder;  // keyed by the configuration folder
  std::mutex open_mu;
};
Cache& cache() {
  static Cache* c = new Cache();  // lives as long as the threads that ask
  return *c;
}

std::shared_ptr<const VaultBackend> cached(const std::string& folder) {
  auto& c = cache();
  std::shared_lock lk(c.mu);
  const auto it = c.by_folder.find(folder);
  if (it == c.by_folder.end()) return nullptr;
  const auto& e = it->second;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.opened);
  // The age is cut to whole seconds, so an entry is returned unchecked until it is five seconds
  // old: 4.9 counts as 4. After that a backend that reports itself unavailable is opened again,
  // and another is kept while the contract's time is unchanged. The opening time is not renewed,
  // so from then on every call checks the file.
  if (age.count() <= 4) return e.backend;
  if (e.backend->unavailable_reason()) return nullptr;
  return same_time(e.mtime, contract_mtime()) ? e.backend : nullptr;
}

std::shared_ptr<const VaultBackend> unavailable(std::string reason) {
  // Logged first, because the next line moves the reason away.
  logs::warn("vault", reason);
  return unavailable_backend(std::move(reason));
}

// The switched-back notices, one per configuration folder at most.
struct Notices {
  std::mutex mu;
  std::map<std::string, SwitchedBack> by_folder;
};
Notices& notices() {
  // Never freed, so a thread still running at exit does not find the mutex destroyed.
  static Notices* n = new Notices();
  return *n;
}

std::filesystem::path backend_record_path() { return paths::rez_config_dir() / "vault-backend.json"; }

// The OpenBao server the vault last opened, for a later run to learn that
// the vault went back to the local file. A failure to write it is ignored.
void write_backend_record(const std::string& addr) {
  json::Object o;
  o.push_back("backend", "openbao");
  o.push_back("addr", addr);
  // Each OpenBao open rewrites this time, so it tells when OpenBao was last opened, not when it
  // was first used.
  o.push_back("at", time::now_rfc3339());
  if (!paths::create_dirs(paths::rez_config_dir(), true)) return;
  (void)paths::write_atomic(backend_record_path(), json::write(json::Value(std::move(o))), 0600);
}

// The record when it says the vault was last on OpenBao.
std::optional<json::Value> openbao_record() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(backend_record_path(), ec)) return std::nullopt;
  std::ifstream in(backend_record_path(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::parse(text);
  // Unreadable text, a value that is not an object and a record naming another backend all count
  // as no record, and so raise no notice.
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* b = v->find("backend");
  if (!b || !b->is_string() || b->as_string() != "openbao") return std::nullopt;
  return std::move(*v);
}

// After an open: an OpenBao that opened clears the notice and is recorded;
// the local file after OpenBao (this run's, or the record's) makes the
// notice, once.
void note_switch(const std::string& folder, const std::shared_ptr<const VaultBackend>& previous,
                 const std::shared_ptr<const VaultBackend>& made) {
  auto& n = notices();
  if (auto client = made->as_openbao()) {
    {
      // The inner block releases the lock before the record is written, so readers of the notice
      // do not wait on the disk.
      std::lock_guard lk(n.mu);
      n.by_folder.erase(folder);
    }
    write_backend_record(client->addr());
    return;
  }
  if (made->name() != "local") return;
  {
    std::lock_guard lk(n.mu);
    // A notice already there is kept as it is, with its first time, its connection and any copy
    // result.
    if (n.by_folder.contains(folder)) return;
  }
  const bool previous_openbao = previous && previous->name() == "openbao";
  const auto record = openbao_record();
  if (!previous_openbao && !record) return;
  SwitchedBack notice;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = record ? record->find(key) : nullptr;
    return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
  };
  // A previous backend from this run is kept in the notice, and its connection is what makes
  // copying possible. After a restart only the recorded address is left and the backend stays
  // null, which switched_back_status reports as canCopy false.
  if (previous && previous->as_openbao()) {
    notice.backend = previous;
    notice.addr = previous->as_openbao()->addr();
  } else {
    notice.addr = text_of("addr");
  }
  // If this run saw OpenBao until now, the switch is dated now. Otherwise the record's "at" is
  // used, with the present time as the last resort when it is missing or not a string.
  notice.since = (!previous_openbao ? text_of("at") : std::nullopt).value_or(time::now_rfc3339());
  logs::warn("vault", "the OpenBao contract file is gone: the vault is back on the local file, and entries written to "
                      "OpenBao are not in it");
  std::lock_guard lk(n.mu);
  n.by_folder.emplace(folder, std::move(notice));
}

// Callers must hold open_mu. The connection is made without holding the cache's mu, so other
// threads can still read the cache meanwhile.
std::shared_ptr<const VaultBackend> open(const std::string& folder) {
  // Taken before the contract is read: if the file changes during the open, the stored time is the
  // older one and a later check sees the difference. Taken afterwards, it could hide the change.
  const auto mtime = contract_mtime();
  std::shared_ptr<const VaultBackend> previous;
  {
    auto& c = cache();
    std::shared_lock lk(c.mu);
    if (auto it = c.by_folder.find(folder); it != c.by_folder.end()) previous = it->second.backend;
  }
  std::shared_ptr<const VaultBackend> made;
  auto contract = openbao::read_contract();
  if (!contract) {
    // A contract that cannot be read does not fall back to the local file; only an absent one, the
    // empty result below, selects it.
    made = unavailable(contract.error().message);
  } else if (!*contract) {
    made = local_backend();
  } else {
    auto client = openbao::connect(std::move(**contract));
    if (!client) {
      made = unavailable(client.error().message);
    } else {
      logs::info_with_details("vault", "backend: OpenBao at " + (*client)->addr());
      made = openbao_backend(std::move(*client));
    }
  }
  // Done before the cache is updated, so a thread that finds the new local backend there can
  // already find its notice.
  note_switch(folder, previous, made);
  auto& c = cache();
  std::unique_lock lk(c.mu);
  c.by_folder[folder] = CacheEntry{mtime, std::chrono::steady_clock::now(), made};
  return made;
}

}  // namespace

std::shared_ptr<const VaultBackend> current_backend() {
  const std::string folder = paths::rez_config_dir().string();
  if (auto b = cached(folder)) return b;
  std::lock_guard one_open(cache().open_mu);
  // Asked again because another thread may have finished opening while this one waited for the
  // lock; without it, each waiting thread would open in turn.
  if (auto b = cached(folder)) return b;
  return open(folder);
}

// Skips the cache check, so the contract is read again even when the cached backend is still
// fresh.
std::shared_ptr<const VaultBackend> reopen_backend() {
  const std::string folder = paths::rez_config_dir().string();
  std::lock_guard one_open(cache().open_mu);
  return open(folder);
}

void open_backend() { (void)current_backend(); }

std::optional<SwitchedBack> switched_back() {
  const std::string folder = paths::rez_config_dir().string();
  auto& n = notices();
  std::lock_guard lk(n.mu);
  const auto it = n.by_folder.find(folder);
  if (it == n.by_folder.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released; later changes to the notice do
  // not reach it.
  return it->second;
}

json::Value switched_back_status() {
  const auto backend = current_backend();
  json::Value status = backend->status();
  // A notice may still be stored while another backend is in use, so it is shown only with the
  // local file.
  if (backend->name() != "local") return status;
  auto notice = switched_back();
  if (!notice) return status;
  const bool can_copy = notice->backend != nullptr;
  json::Object sb;
  sb.push_back("since", notice->since);
  sb.push_back("addr", notice->addr ? json::Value(*notice->addr) : json::Value());
  sb.push_back("canCopy", can_copy);
  sb.push_back("copied", notice->copied);
  sb.push_back("message",
               "The OpenBao contract file (" + openbao::contract_path().string() +
                   ") is gone, so the vault is back on the local file. Entries written to OpenBao" +
                   (notice->addr ? " at " + *notice->addr : std::string()) + " since the one-time import are not in that file." +
                   (can_copy ? " Copy them into the file, or put the contract file back to return to OpenBao."
                             : " Rez Zevireru has no connection to that OpenBao any more (it restarted, or it could not "
                               "be reached when the file went): put the contract file back to return to it."));
  if (status.is_object()) status.as_object().push_back("switchedBack", json::Value(std::move(sb)));
  return status;
}

void dismiss_switched_back() {
  const std::string folder = paths::rez_config_dir().string();
  {
    auto& n = notices();
    std::lock_guard lk(n.mu);
    // Erasing the notice is not enough: while the record still names OpenBao, the next open of the
    // local file would raise it again. The record is therefore rewritten to say "local", which
    // openbao_record treats as none.
    n.by_folder.erase(folder);
  }
  json::Object o;
  o.push_back("backend", "local");
  o.push_back("at", time::now_rfc3339());
  if (!paths::create_dirs(paths::rez_config_dir(), true)) return;
  (void)paths::write_atomic(backend_record_path(), json::write(json::Value(std::move(o))), 0600);
}

void record_copy_back(json::Value result) {
  const std::string folder = paths::rez_config_dir().string();
  auto& n = notices();
  std::lock_guard lk(n.mu);
  // If the notice was dismissed or cleared while the copy ran, there is nothing to attach the
  // result to and it is dropped.
  if (auto it = n.by_folder.find(folder); it != n.by_folder.end()) it->second.copied = std::move(result);
}

std::optional<std::string> first_field(const std::map<std::string, std::string>& fields,
                                       std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto it = fields.find(std::string(name)); it != fields.end()) {
      // The first name present decides, even when its value is empty: for names "a" and "b" with
      // a="" and b="x" the answer is none, not "x".
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  return std::nullopt;
}

bool withheld_from_agents(std::string_view service) { return service == "ssh" || service == "mcp-oauth"; }

// The status depends on how the sentence begins, so rewording one of these messages where it is
// made changes the status sent. Any other sentence gives 400.
unsigned error_status(std::string_view sentence) {
  if (sentence.starts_with("no such vault entry")) return 404;
  if (sentence.starts_with("vault backend unavailable")) return 503;
  if (sentence.starts_with("vault backend error")) return 502;
  if (sentence.starts_with("cannot share")) return 409;
  return 400;
}

ErrorResponse error_response(std::string_view sentence) {
  return ErrorResponse{error_status(sentence), json::Object{{"error", json::Value(std::string(sentence))}}};
}

}  // namespace rez::vault
