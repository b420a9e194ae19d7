#include "sync/bundle/import.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/filesys/filesys.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/git/git.hpp"
#include "sync/integrate/merge.hpp"
#include "sync/objects/objects.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::bundle {

namespace fs = std::filesystem;
namespace git = sync::git;
namespace machine = store::store_db;
using Kind = ImportError::Kind;
using filesys::os_error;

namespace {

std::unexpected<ImportError> refuse(Kind k, std::string message) {
  return std::unexpected(ImportError::of(k, std::move(message)));
}
std::unexpected<ImportError> git_failed(const git::GitError& e) { return refuse(Kind::Git, e.text()); }

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Removes the folder when it goes, unless cleared.
struct Removed {
  fs::path p;
  ~Removed() {
    std::error_code e;
    if (!p.empty()) fs::remove_all(p, e);
  }
};

std::string bundle_path(const fs::path& unpacked, const std::string& id) {
  return text::lossy_utf8((unpacked / "repos" / (id + ".bundle")).string());
}

// An existing project brought up to date from its git bundle.
Result<ProjectImport, ImportError> update_project(const ImportRequest& req, const CheckedBundle& checked,
                                                  const fs::path& unpacked, const std::string& id,
                                                  const sync::records::ProjectEntry& entry, const fs::path& dest) {
  git::GitCall repo(dest);
  repo.set_identity(sync::author_name(req.identity.person, req.identity.device), sync::author_email(req.identity.device));
  const sync::integrate::StoreHooks hooks = req.project_hooks ? req.project_hooks(id) : sync::integrate::StoreHooks{};
  auto locked = sync::synclock::acquire(dest, std::chrono::seconds(10));
  if (std::holds_alternative<sync::synclock::Busy>(locked))
    return refuse(Kind::Other, id + " is being synced right now: try again in a moment");
  if (auto* f = std::get_if<sync::synclock::Failed>(&locked)) return refuse(Kind::Other, f->error);
  if (auto r = sync::integrate::recover(repo, hooks); !r) return refuse(Kind::Other, r.error().text());

  ProjectImport out{id, "up-to-date", "", 0};
  bool current = false;
  if (sync::objects::commit_id(repo, entry.to)) {
    auto anc = sync::objects::is_ancestor(repo, entry.to, "HEAD");
    if (!anc) return git_failed(anc.error());
    current = *anc;
  }
  if (!current) {
    const std::string bundle = bundle_path(unpacked, id);
    auto verified = git::exec(repo, {"bundle", "verify", bundle});
    if (!verified || verified->code != 0)
      return std::unexpected([&] {
        ImportError e = ImportError::of(Kind::NeedsFull, "the bundle does not fit this project's history (" +
                                                             first_line(verified ? verified->stderr_text
                                                                                 : verified.error().message) +
                                                             ")");
        e.project = id;
        return e;
      }());
    auto checkpoint = [&] { return sync::runner::checkpoint(repo, req.identity, req.provenance, "import", req.clock); };
    if (auto c = checkpoint(); !c) return git_failed(c.error());
    const std::string ref = "refs/duzozir/" + checked.signer.device + "/" + checked.manifest.bundle_id;
    git::GitCall fetching = repo;
    fetching.fsck = true;  // objects from another machine are checked as they come in
    if (auto f = git::exec_checked(fetching, {"fetch", "-q", "--no-tags", "--", bundle, "+refs/heads/main:" + ref}); !f)
      return git_failed(f.error());
    const sync::integrate::IntegrateContext ctx{repo, req.identity, req.clock, hooks};
    auto outcome = sync::integrate::run(ctx, ref);
    for (int extra = 0; outcome && outcome->kind == sync::integrate::IntegrateOutcome::Kind::LocalChanges && extra < 3;
         ++extra) {
      if (auto c = checkpoint(); !c) return git_failed(c.error());
      outcome = sync::integrate::run(ctx, ref);
    }
    (void)git::exec(repo, {"update-ref", "-d", ref});
    if (!outcome) return refuse(Kind::Other, outcome.error().text());
    using K = sync::integrate::IntegrateOutcome::Kind;
    switch (outcome->kind) {
      case K::LocalChanges:
        return refuse(Kind::Other, id + ": " + std::to_string(outcome->paths.size()) +
                                       " file(s) kept changing while the bundle was taken in; nothing was lost, try again");
      case K::UpToDate: out.action = "up-to-date"; break;
      case K::FastForwarded: out.action = "fast-forward"; break;
      case K::Merged:
        out.action = "merged";
        out.conflicts = outcome->conflicts.size();
        break;
    }
  }
  auto head = sync::objects::commit_id(repo, "HEAD");
  if (!head) return git_failed(head.error());
  out.head = *head;
  return out;
}

// A project new to this machine cloned from its git bundle into .rez,
// checked and freed of its remote; the clone's folder, which the caller
// owns from then on. Nothing outside that folder changes.
Result<fs::path, ImportError> stage_clone(const ImportRequest& req, const fs::path& unpacked, const std::string& id) {
  const fs::path dot_rez = req.root / ".rez";
  std::error_code ec;
  fs::create_directories(dot_rez, ec);
  if (ec) return refuse(Kind::Other, os_error(ec));
  // The process id and a fresh id: two imports in one process never share a folder.
  const fs::path temp = dot_rez / ("import-" + id + "-" + std::to_string(::getpid()) + "-" + new_id("t"));
  fs::remove_all(temp, ec);
  Removed remove{temp};
  git::GitCall here(dot_rez);
  here.fsck = true;
  if (auto c = git::exec_checked(here, {"clone", "-q", "--no-tags", "--branch", "main", "--", bundle_path(unpacked, id),
                                        temp.string()});
      !c)
    return git_failed(c.error());
  {
    std::ifstream in(temp / "rez.json", std::ios::binary);
    std::ostringstream ss;
    if (in) ss << in.rdbuf();
    if (auto v = json::parse(ss.str()); v && v->is_object())
      if (const auto* said = v->find("id"); said && said->is_string() && said->as_string() != id)
        return refuse(Kind::Invalid, "the project in the bundle says it is " + said->as_string() + ", not " + id +
                                         ": refusing to put it under another name");
  }
  const git::GitCall cloned(temp);
  auto foreign = sync::integrate::foreign_paths(cloned, "HEAD");
  if (!foreign) return git_failed(foreign.error());
  if (!foreign->empty())
    return refuse(Kind::Invalid, id + " in the bundle holds " + std::to_string(foreign->size()) +
                                     " thing(s) REZ does not take from another machine (links, machine files or a "
                                     "nested repo; the first is " +
                                     foreign->front() + "): it was not imported");
  (void)git::exec(cloned, {"remote", "remove", "origin"});
  remove.p.clear();
  return temp;
}

// A staged clone set up as this machine's data repository, then moved into
// place: the project's folder appears whole or not at all, so an import cut
// off on the way leaves nothing that a later one would refuse to overwrite.
Result<ProjectImport, ImportError> place_project(const ImportRequest& req, const std::string& id, const fs::path& temp,
                                                 const fs::path& dest) {
  Removed remove{temp};
  auto adopted = sync::repo::adopt(temp, id, req.identity, req.merge_tool);
  if (!adopted) return git_failed(adopted.error());
  if (adopted->skipped)
    return refuse(Kind::Other, id + " could not be made a data repo here: " +
                                   std::string(sync::repo::skip_name(*adopted->skipped)));
  if (adopted->commit.empty())
    return refuse(Kind::Other, id + " could not be made a data repo here: it has no commit");
  std::error_code ec;
  fs::rename(temp, dest, ec);
  if (ec) return refuse(Kind::Other, "could not move " + id + " into place: " + os_error(ec));
  remove.p.clear();
  return ProjectImport{id, "created", adopted->commit, 0};
}

// The new projects' clones, made on up to four threads while the projects
// are taken in one by one in ascending order: a clone is moved into place
// only once every project before it is in, so the first failure in that
// order is still the one reported and stops the import. Clones that were
// not moved into place are removed when the value goes.
class Clones {
 public:
  Clones(const ImportRequest& req, const fs::path& unpacked, std::vector<std::string> ids)
      : req_(req), unpacked_(unpacked), ids_(std::move(ids)), done_(ids_.size()), taken_(ids_.size(), false) {
    const std::size_t n = std::min<std::size_t>(4, ids_.size());
    for (std::size_t t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Clones() {
    stop_ = true;
    threads_.clear();  // joins: a clone under way finishes first
    std::error_code ec;
    for (std::size_t i = 0; i < done_.size(); ++i)
      if (done_[i] && *done_[i] && !taken_[i]) fs::remove_all(**done_[i], ec);
  }
  Clones(const Clones&) = delete;
  Clones& operator=(const Clones&) = delete;

  // The clone of the id (waiting for it); the caller owns its folder.
  Result<fs::path, ImportError> take(const std::string& id) {
    const auto k = static_cast<std::size_t>(std::find(ids_.begin(), ids_.end(), id) - ids_.begin());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_[k].has_value(); });
    taken_[k] = true;
    return std::move(*done_[k]);
  }

 private:
  void work() {
    for (std::size_t i; !stop_ && (i = next_++) < ids_.size();) {
      auto r = stage_clone(req_, unpacked_, ids_[i]);
      std::lock_guard lock(mu_);
      done_[i].emplace(std::move(r));
      cv_.notify_all();
    }
  }

  const ImportRequest& req_;
  const fs::path unpacked_;
  const std::vector<std::string> ids_;
  std::vector<std::optional<Result<fs::path, ImportError>>> done_;
  std::vector<bool> taken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

sync::records::ImportState load_import_state(machine::StoreDb& db) {
  auto text = machine::get_setting(db, "sync.import.state");
  if (!text || !*text) return {};
  auto state = json::read<sync::records::ImportState>(**text);
  return state ? std::move(*state) : sync::records::ImportState{};
}

void save_import_state(machine::StoreDb& db, const sync::records::ImportState& state) {
  (void)machine::put_setting(db, "sync.import.state", json::to_json(state));
}

Result<ImportOutcome, ImportError> import(const fs::path& source, const ImportRequest& req) {
  // Nothing of the bundle is written before its heads pass the check and
  // its signer, chain and projects are accepted.
  auto checked = check(source, req.version);
  if (!checked) return std::unexpected(checked.error());
  const auto& m = checked->manifest;
  if (!req.store) return refuse(Kind::Other, "the machine database is not open");
  machine::StoreDb& db = *req.store;

  // The signer.
  auto row = machine::get_trust(db, checked->signer.device);
  if (!row) return refuse(Kind::Other, row.error().text);
  bool remember = false;
  if (!*row) {
    const bool own = m.created_by.public_key == keys::public_text(req.key.public_key);
    // Trust binds to the fingerprint the person was shown: without it a
    // new signer is not accepted.
    const bool agreed = req.trust && req.expect_fingerprint && *req.expect_fingerprint == checked->signer.fingerprint;
    if (!own && !agreed) {
      ImportError e = ImportError::of(Kind::Untrusted, "");
      e.signer = checked->signer;
      for (const auto& [id, entry] : m.projects) e.projects.push_back(id);
      return std::unexpected(std::move(e));
    }
    remember = !own;
  } else if ((*row)->first != m.created_by.public_key) {
    ImportError e = ImportError::of(Kind::KeyChanged, "");
    e.device = checked->signer.device;
    return std::unexpected(std::move(e));
  }

  // The chain.
  auto state = load_import_state(db);
  const std::string chain_key = checked->signer.device + "/" + m.chain;
  std::optional<std::uint64_t> last;
  if (auto it = state.chains.find(chain_key); it != state.chains.end()) last = it->second;
  if (m.kind == "incremental" && last && m.seq > *last + 1) {
    ImportError e = ImportError::of(Kind::ChainGap, "");
    e.chain = m.chain;
    e.seq = m.seq;
    e.last = *last;
    return std::unexpected(std::move(e));
  }

  // Every project before any is touched.
  for (const auto& [id, entry] : m.projects) {
    const fs::path dest = req.root / id;
    const bool data = sync::repo::is_data_repo(dest);
    auto needs_full = [&](std::string message) {
      ImportError e = ImportError::of(Kind::NeedsFull, std::move(message));
      e.project = id;
      return std::unexpected(std::move(e));
    };
    if (!entry.from) {
      std::error_code ec;
      if (!data && fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
        return refuse(Kind::Other, id + " exists here as something that is not a REZ data repo: it is not overwritten");
    } else if (data) {
      if (!sync::objects::commit_id(git::GitCall(dest), *entry.from))
        return needs_full("the bundle starts after commit " + entry.from->substr(0, 10) +
                          " and this machine does not have it");
    } else {
      return needs_full("this machine does not have the project and the bundle carries only what changed");
    }
  }
  // The git bundles, each checked against its signed size and digest as it
  // is written; a refusal here still changes nothing.
  auto unpacked = unpack(source, req.work, *checked);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (remember)
    if (auto put = machine::put_trust(db, checked->signer.device, m.created_by.public_key, "source"); !put)
      return refuse(Kind::Other, put.error().text);

  ImportOutcome out{m.bundle_id, m.chain, m.kind, checked->signer, {}, m.seq, std::nullopt};
  sync::records::Ack ack;
  std::set<std::string> existing;
  std::vector<std::string> fresh;
  for (const auto& [id, entry] : m.projects)
    if (sync::repo::is_data_repo(req.root / id))
      existing.insert(id);
    else
      fresh.push_back(id);
  Clones clones(req, unpacked->path(), fresh);
  for (const auto& [id, entry] : m.projects) {
    const fs::path dest = req.root / id;
    Result<ProjectImport, ImportError> done = [&]() -> Result<ProjectImport, ImportError> {
      if (existing.contains(id)) return update_project(req, *checked, unpacked->path(), id, entry, dest);
      auto temp = clones.take(id);
      if (!temp) return std::unexpected(std::move(temp.error()));
      return place_project(req, id, *temp, dest);
    }();
    if (!done) return std::unexpected(done.error());
    ack.heads[id] = done->head;
    out.projects.push_back(std::move(*done));
  }

  state.chains[chain_key] = last ? std::max(*last, m.seq) : m.seq;
  save_import_state(db, state);

  const fs::path folder = source.parent_path();
  if (!folder.empty()) {
    ack.bundle_id = m.bundle_id;
    ack.chain = m.chain;
    ack.seq = m.seq;
    ack.at = utc_millis(now_ms());
    sign_ack(req.key, ack);
    const fs::path file = folder / ack_file_name(m.bundle_id, ack.importer);
    // Staged under a name of this process's own: a writer killed mid-way
    // leaves its staging file behind, and a fixed name would then refuse
    // every later acknowledgement of this bundle.
    if (filesys::replace(filesys::staging_sibling(file), file, json::to_json_pretty(ack) + "\n")) out.ack = file;
  }
  return out;
}

}  // namespace rez::bundle
