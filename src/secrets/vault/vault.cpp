#include "secrets/vault/vault.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/paths/paths.hpp"
#include "secrets/openbao/openbao.hpp"
#include "service/logs/logs.hpp"

namespace rez::vault {

namespace {

class LocalBackend final : public Backend {
 public:
  std::string name() const override { return "local"; }
};

class OpenBaoBackend final : public Backend {
 public:
  explicit OpenBaoBackend(std::shared_ptr<const openbao::Client> c) : client_(std::move(c)) {}
  std::string name() const override { return "openbao"; }
  std::shared_ptr<const openbao::Client> as_openbao() const override { return client_; }

 private:
  std::shared_ptr<const openbao::Client> client_;
};

class UnavailableBackend final : public Backend {
 public:
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}
  std::string name() const override { return "openbao"; }
  std::optional<std::string> unavailable_reason() const override { return reason_; }

 private:
  std::string reason_;
};

// The contract file's modification time, none when it cannot be read.
std::optional<timespec> contract_mtime() {
  struct stat st{};
  if (::stat(openbao::contract_path().c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

struct CacheEntry {
  std::optional<timespec> mtime;
  std::chrono::steady_clock::time_point opened;
  std::shared_ptr<const Backend> backend;
};

struct Cache {
  std::shared_mutex mu;
  std::map<std::string, CacheEntry> by_folder;  // keyed by the configuration folder
  std::mutex open_mu;
};
Cache& cache() {
  static Cache* c = new Cache();  // lives as long as the threads that ask
  return *c;
}

std::shared_ptr<const Backend> cached(const std::string& folder) {
  auto& c = cache();
  std::shared_lock lk(c.mu);
  const auto it = c.by_folder.find(folder);
  if (it == c.by_folder.end()) return nullptr;
  const auto& e = it->second;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.opened);
  if (age.count() <= 4) return e.backend;
  if (e.backend->unavailable_reason()) return nullptr;
  return same_time(e.mtime, contract_mtime()) ? e.backend : nullptr;
}

std::shared_ptr<const Backend> unavailable(std::string reason) {
  logs::warn("vault", reason);
  return std::make_shared<UnavailableBackend>(std::move(reason));
}

std::shared_ptr<const Backend> open(const std::string& folder) {
  const auto mtime = contract_mtime();
  std::shared_ptr<const Backend> made;
  auto contract = openbao::read_contract();
  if (!contract) {
    made = unavailable(contract.error().message);
  } else if (!*contract) {
    made = std::make_shared<LocalBackend>();
  } else {
    auto client = openbao::Client::connect(std::move(**contract));
    if (!client) {
      made = unavailable(client.error().message);
    } else {
      logs::info_with_details("vault", "backend: OpenBao at " + (*client)->addr());
      made = std::make_shared<OpenBaoBackend>(std::move(*client));
    }
  }
  auto& c = cache();
  std::unique_lock lk(c.mu);
  c.by_folder[folder] = CacheEntry{mtime, std::chrono::steady_clock::now(), made};
  return made;
}

}  // namespace

std::shared_ptr<const Backend> current_backend() {
  const std::string folder = paths::rez_config_dir().string();
  if (auto b = cached(folder)) return b;
  std::lock_guard one_open(cache().open_mu);
  if (auto b = cached(folder)) return b;
  return open(folder);
}

std::shared_ptr<const Backend> reopen_backend() {
  const std::string folder = paths::rez_config_dir().string();
  std::lock_guard one_open(cache().open_mu);
  return open(folder);
}

void open_backend() { (void)current_backend(); }

unsigned error_status(std::string_view sentence) {
  if (sentence.starts_with("no such vault entry")) return 404;
  if (sentence.starts_with("vault backend unavailable")) return 503;
  if (sentence.starts_with("vault backend error")) return 502;
  if (sentence.starts_with("cannot share")) return 409;
  return 400;
}

}  // namespace rez::vault
