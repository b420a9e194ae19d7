#include "data_sync/bundles/export_job.hpp"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/filesys/filesys.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "data_sync/device/device.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/selection/selection.hpp"
#include "service/daemon/daemon.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/format.hpp"
#include "sync/device_key/device_key.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/scan.hpp"
#include "sync/objects/objects.hpp"

namespace rez::bundles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".duzozir";
constexpr std::string_view kNoEarlier = "there is no earlier bundle in this folder to start from: make a full one first";

// Zeroes a key when it goes, on every way out, and shows it to the
// service's observer afterwards.
class KeyWipe {
 public:
  KeyWipe(const ExportService& service, keys::KeyPair& key) : service_(service), key_(key) {}
  ~KeyWipe() {
    ::explicit_bzero(key_.seed.data(), key_.seed.size());
    if (service_.key_dropped) service_.key_dropped(key_);
  }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  const ExportService& service_;
  keys::KeyPair& key_;
};

// One lock per place bundles are written to (a folder of numbered bundles,
// or one bundle file), by its resolved path, for the life of its holders.
std::shared_ptr<std::mutex> place_lock(const fs::path& place) {
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(place, ec);
  const std::string key = ec ? place.lexically_normal().string() : resolved.string();
  std::lock_guard lk(m);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

ExportState read_state(store::store_db::StoreDb& db, const std::string& key) {
  auto text = store::store_db::get_setting(db, key);
  if (!text || !*text) return {};
  auto state = json::read<ExportState>(**text);
  return state ? std::move(*state) : ExportState{};
}

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The projects of the export in order, or the answer why there are none.
JobResult<std::vector<std::string>> choose(const fs::path& root, store::store_db::StoreDb& db,
                                           const std::vector<std::string>& named) {
  std::vector<std::string> ids;
  for (auto& name : data_sync::read_dir_sorted(root))
    if (store::projects::has_project_file(root, name)) ids.push_back(std::move(name));
  const data_sync::Selection sel = data_sync::read_selection(db);
  std::vector<std::string> chosen;
  if (!named.empty()) {
    for (const auto& id : named) {
      if (listed(sel.private_, id)) return job_failure(409, id + " is private: it never leaves this machine, in a bundle either");
      if (!std::binary_search(ids.begin(), ids.end(), id)) return job_failure(404, "no project " + id);
    }
    chosen = named;
  } else {
    for (const auto& id : ids)
      if (!listed(sel.excluded, id) && !listed(sel.private_, id)) chosen.push_back(id);
  }
  if (chosen.empty())
    return job_failure(409, "there is no project to put in a bundle (all are private or left out of sync)");
  return chosen;
}

// The commit an incremental bundle of the project starts after: the newest
// acknowledgement of this chain that names the project, when this machine
// still has that commit; else what the folder got last.
std::optional<std::string> start_of(const std::string& project, const fs::path& repo, const std::string& chain,
                                    const std::vector<sync::records::Ack>& acks, const ExportState& state) {
  for (const auto& ack : acks) {
    if (ack.chain != chain) continue;
    auto head = ack.heads.find(project);
    if (head == ack.heads.end()) continue;
    if (sync::objects::commit_id(sync::git::GitCall(repo), head->second)) return head->second;
    break;
  }
  if (auto last = state.last.find(project); last != state.last.end()) return last->second;
  return std::nullopt;
}

std::uint64_t next_number(const fs::path& folder) {
  const auto numbered = bundle::list_bundles(folder);
  return numbered.empty() ? 1 : numbered.back().first + 1;
}

}  // namespace

std::string export_key(const fs::path& folder) {
  return "sync.export." + store::digest::sha256_hex(text::lossy_utf8(folder.string()));
}

std::string signer_person(const ExportService& service) {
  if (!service.person) return "someone";
  auto name = service.person();
  return name ? *name : "someone";
}

std::string signer_label(const ExportService& service, const keys::PublicKey& key) {
  return signer_person(service) + "'s REZ (" + keys::device_id(key) + ")";
}

JobResult<void> device_key(const ExportService& service, keys::KeyPair& into) {
  Status loaded = service.load_key ? service.load_key(into) : fail("no key is kept here");
  if (!loaded) return job_failure(500, "this machine's key could not be read: " + loaded.error().message);
  return {};
}

JobFailure export_error(const bundle::CreateError& e) {
  using Kind = bundle::CreateError::Kind;
  switch (e.kind) {
    case Kind::Secrets: {
      json::Object extra;
      extra.push_back("blocked", guard::to_json(e.findings));
      return JobFailure{409, e.text(), json::Value(std::move(extra))};
    }
    case Kind::Nothing:
    case Kind::Project:
      return JobFailure{409, e.text(), {}};
    default:
      return JobFailure{500, e.text(), {}};
  }
}

bool full_path(std::string_view path, bool windows) {
  if (path.starts_with('/')) return true;
  if (!windows || path.size() < 3) return false;
  const char d = path[0];
  return ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

JobResult<BundleExport> export_job(const ExportService& service, const std::string& to,
                                   const std::vector<std::string>& named, const std::string& kind, bool folder_flag) {
  if (!service.enabled)
    return job_failure(409, "sync is off: switch it on first (Settings → Sync), since a project is a git repo only then");
  if (!full_path(to, false))
    return job_failure(400, "give the full path of the file or folder to write (starting with /, or the drive letter on Windows)");
  auto reg = store::open_cached(service.root);
  if (!reg) return job_failure(500, reg.error());
  store::store_db::StoreDb& db = *(*reg)->machine_db;
  auto chosen = choose(service.root, db, named);
  if (!chosen) return std::unexpected(std::move(chosen.error()));

  keys::KeyPair key;
  KeyWipe key_goes(service, key);
  if (auto loaded = device_key(service, key); !loaded) return std::unexpected(std::move(loaded.error()));

  for (const auto& id : *chosen) {
    Status made = service.checkpoint ? service.checkpoint(id, "export") : Status{};
    if (!made) return job_failure(500, made.error().message);
  }

  // Where it goes: one file, or the next numbered file of a folder.
  std::string place = to;
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  const fs::path target(place);
  std::error_code ec;
  const bool is_folder = fs::is_directory(target, ec);
  const bool single = place.ends_with(kSuffix) && !is_folder;
  const fs::path parent = target.parent_path();
  if (!fs::is_directory(parent, ec))
    return job_failure(409, parent.string() +
                                " is not there: is the drive plugged in? (REZ makes only the last folder of a path, not the ones above it)");
  if (!single && !is_folder && !fs::create_directory(target, ec) && !fs::is_directory(target))
    return job_failure(500, "could not make " + place + ": " + filesys::os_error(ec));

  // From here to the stored state no other export writes to this place.
  const auto lock = place_lock(target);
  std::lock_guard held(*lock);
  const std::string state_key = export_key(fs::path(to));
  const ExportState state = single ? ExportState{} : read_state(db, state_key);

  bool full = false;
  if (kind == "full") {
    full = true;
  } else if (kind == "incremental") {
    // A single file starts a chain of its own: nothing comes before it.
    if (single || state.chain.empty()) return job_failure(409, std::string(kNoEarlier));
  } else {
    full = single || state.chain.empty();
  }

  std::vector<sync::records::Ack> acks;
  if (!single) {
    const std::string self = keys::device_id(key.public_key);
    acks = bundle::list_acks(target, self, [&db](const std::string& device) -> std::optional<std::string> {
      auto row = store::store_db::get_trust(db, device);
      if (!row || !*row) return std::nullopt;
      return (*row)->first;
    });
  }

  bundle::BundleRequest req;
  KeyWipe request_key_goes(service, req.key);
  for (const auto& id : *chosen) {
    const fs::path repo = service.root / id;
    req.projects.push_back({id, repo, full ? std::nullopt : start_of(id, repo, state.chain, acks, state)});
  }
  if (single) {
    req.chain = bundle::new_id("ch");
    req.seq = 1;
    req.out = target;
  } else if (full) {
    req.chain = bundle::new_id("ch");
    req.seq = 1;
    req.out = target / bundle::file_name(next_number(target), true);
  } else {
    req.chain = state.chain;
    req.seq = state.seq + 1;
    req.out = target / bundle::file_name(next_number(target), false);
  }
  req.key = key;
  req.name = signer_label(service, key.public_key);
  req.version = service.version;
  req.folder = folder_flag;
  req.guard = true;

  auto written = bundle::create(req);
  if (!written) return std::unexpected(export_error(written.error()));

  if (!single) {
    ExportState next{written->chain, written->seq, full ? std::map<std::string, std::string>{} : state.last};
    for (const auto& [id, entry] : written->projects) next.last[id] = entry.to;
    (void)store::store_db::put_setting(db, state_key, json::to_json(next));
  }
  return BundleExport{written->path,  written->bundle_id, written->seq, written->chain,
                      written->kind == "full" ? "full" : "incr", written->bytes, std::move(written->projects)};
}

ExportService export_service() {
  ExportService s;
  s.root = data_sync::root();
  s.enabled = data_sync::enabled();
  s.version = daemon::kVersion;
  s.checkpoint = [](const std::string& project, const std::string& reason) -> Status {
    // A checkpoint gives way for 50 ms to a sync holding the project; the
    // export waits a little longer, so it carries what was written before it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto made = data_sync::checkpoint(project, reason);
      if (!made) return fail(made.error());
      if (!made->busy || std::chrono::steady_clock::now() >= until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  s.person = []() -> Result<std::string> {
    auto author = data_sync::person_name();
    if (!author) return fail(author.error());
    return author->person;
  };
  s.load_key = [root = s.root](keys::KeyPair& into) { return read_device_key(root, into); };
  return s;
}

Status read_device_key(const fs::path& root, keys::KeyPair& into) {
  return data_sync::signing_key(root, into);
}

}  // namespace rez::bundles
