/*
 * Carries out one bundle import for the sync service and gives the JSON forms of its request and
 * answer. The job first turns away what it can judge itself (sync off, a bad path, an unreadable
 * name, key or store), then fills one request with the identity, key, store and callbacks and
 * hands it to the engine. An engine failure goes through a table that picks the HTTP status; a
 * success is copied into the answer and then announced on the bus. Nothing is remembered or
 * announced unless the engine succeeded.
 */
#include "data_sync/bundles/import.hpp"

#include <string.h>

#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "data_sync/bundles/export_job.hpp"
#include "data_sync/bundles/trust.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "service/bus/bus.hpp"
#include "service/daemon/daemon.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/import.hpp"
#include "sync/local/local.hpp"

namespace rez::bundles {

namespace fs = std::filesystem;
using Kind = bundle::ImportError::Kind;

// The table is a local static: built on the first call and shared afterwards, so the returned
// reference stays valid for the life of the process. Only "path" is required; a body with just
// that key keeps the struct's defaults, trust false and no fingerprint.
const json::Record<ImportBody>& ImportBody::json_record() {
  static const auto r = json::record<ImportBody>("ImportBody", json::field("path", &ImportBody::path),
                                                 json::field("trust", &ImportBody::trust).defaulted(),
                                                 json::field("fingerprint", &ImportBody::fingerprint).defaulted());
  return r;
}

const json::Record<ProjectImport>& ProjectImport::json_record() {
  using P = ProjectImport;
  static const auto r = json::record<P>("ProjectImport", json::field("project", &P::project),
                                        json::field("action", &P::action), json::field("head", &P::head),
                                        json::field("conflicts", &P::conflicts));
  return r;
}

const json::Record<BundleImport>& BundleImport::json_record() {
  using B = BundleImport;
  static const auto r = json::record<B>("BundleImport", json::field("bundleId", &B::bundleId),
                                        json::field("seq", &B::seq), json::field("chain", &B::chain),
                                        json::field("kind", &B::kind), json::field("signer", &B::signer),
                                        json::field("projects", &B::projects), json::field("ack", &B::ack));
  return r;
}

}  // namespace rez::bundles

// These stand at global scope with full names, so the namespace is closed before them and opened
// again after.
REZ_JSON_RECORD(rez::bundles::ImportBody);
REZ_JSON_RECORD(rez::bundles::ProjectImport);
REZ_JSON_RECORD(rez::bundles::BundleImport);

namespace rez::bundles {

namespace {

std::unexpected<JobFailure> refuse_import(std::uint16_t status, std::string sentence) {
  return job_failure(status, std::move(sentence));
}

// The device key's secret bytes, overwritten with zeros when it goes.
struct WipedKey {
  // A reference, not a copy: the owner's own bytes are cleared, so the key pair must outlive this
  // object. explicit_bzero is used because a plain memset just before the end of an object's life
  // may be optimized away.
  keys::KeyPair& key;
  ~WipedKey() { explicit_bzero(key.seed.data(), key.seed.size()); }
};

Signer signer_of(const bundle::Signer& s) { return {s.device, s.name, s.public_key, s.fingerprint}; }

// The engine's refusal as an answer.
JobFailure refusal(const bundle::ImportError& e) {
  // There is no default case. Git and Other leave the switch for the 500 at the end, and so would
  // a kind added later without a case here.
  switch (e.kind) {
    case Kind::Unreadable:
    case Kind::Invalid:
    case Kind::TooNew:
    case Kind::Checksum:
    case Kind::BadSignature:
    case Kind::KeyChanged: return {422, e.text(), json::Value()};
    // The one refusal with extra data, so the caller can show who signed and what is inside before
    // deciding on trust. For a bundle holding p1 and p2, "inside" is {"projects": ["p1", "p2"]}.
    case Kind::Untrusted: {
      json::Array projects;
      for (const auto& p : e.projects) projects.push_back(p);
      json::Object extra;
      extra.push_back("untrusted", true);
      extra.push_back("signer", json::to_value(signer_of(e.signer)));
      extra.push_back("inside", json::Value(json::Object{{"projects", json::Value(std::move(projects))}}));
      return {409, e.text(), json::Value(std::move(extra))};
    }
    case Kind::ChainGap:
    case Kind::NeedsFull: return {409, e.text(), json::Value()};
    case Kind::Git:
    case Kind::Other: break;
  }
  return {500, e.text(), json::Value()};
}

}  // namespace

std::optional<SyncService> this_service() {
  auto state = data_sync::instance();
  if (!state) return std::nullopt;
  // "enabled" is read once here, so a later switch does not reach this copy; the shared pointer
  // keeps the loop's state alive as long as the copy exists.
  return SyncService{state->root, state->enabled.load(), state};
}

bool has_store(const fs::path& root) {
  std::error_code ec;
  // With the error code overload a missing folder or a failed lookup gives false instead of an
  // exception.
  return fs::is_regular_file(root / ".rez" / "rez.sqlite", ec);
}

std::string program_version() { return daemon::kVersion; }

JobResult<BundleImport> import_job(const SyncService& service, const std::string& path, bool trust,
                                   const std::optional<std::string>& fingerprint) {
  if (!service.enabled) return refuse_import(409, "sync is off: switch it on first (Settings → Sync)");
  const fs::path source(path);
  std::error_code ec;
  // A relative path is refused even if it exists from the current directory. status follows links,
  // so a link to nothing counts as not found, and a lookup that fails for another reason, such as
  // a parent folder that may not be searched, gives the same 400.
  if (!source.is_absolute() || fs::status(source, ec).type() == fs::file_type::not_found || ec)
    return refuse_import(400, path + " is not a bundle there: give the full path of a .duzozir file or folder");

  auto author = data_sync::person_name_at(service.root);
  if (!author) return refuse_import(500, author.error().message);

  bundle::ImportRequest req;
  // Set up before the key is read, so every return from here on clears the seed, also after a
  // failed read. Declared after req, it is destroyed first, while the key it refers to still
  // exists.
  WipedKey wipe{req.key};
  if (auto loaded = read_device_key(service.root, req.key); !loaded)
    return refuse_import(500, "this machine's key could not be read: " + loaded.error().message);

  auto reg = store::open_cached(service.root);
  if (!reg) return refuse_import(500, reg.error());

  req.root = service.root;
  req.identity = sync::SyncIdentity{author->device, author->person, ""};
  req.merge_tool = data_sync::merge_driver_path();
  // A plain pointer into the registry, which reg holds until this function returns.
  req.store = (*reg)->machine_db.get();
  req.version = program_version();
  req.work = service.root / ".rez";
  req.trust = trust;
  req.expect_fingerprint = fingerprint;
  const store::RegistryPtr registry = *reg;
  // The engine takes the existing projects one at a time, each first through
  // its store's hooks: the journal's writers are looked up in that project.
  auto current = std::make_shared<std::string>();
  // Both callbacks hold the same string through a shared pointer, so the name set here is the one
  // the provenance lookup reads, even if the engine copies the functions.
  req.project_hooks = [registry, current](const std::string& project) {
    *current = project;
    return data_sync::store_hooks(store::with_project(registry, project));
  };
  req.clock = sync::data_sync::store_clock(author->device);
  if (service.state) {
    req.provenance = [state = service.state, root = service.root,
                      current](const std::string& rel) -> std::optional<sync::Provenance> {
      // Empty means no project has gone through its hooks yet, so there is no journal to search.
      // After "p1" has, a lookup of "tasks/a.md" runs against root/p1.
      if (current->empty()) return std::nullopt;
      return data_sync::journal_lookup(*state, root / *current)(rel);
    };
  }

  // What the import writes into the projects is no one's change.
  Result<bundle::ImportOutcome, bundle::ImportError> done = [&] {
    // Lives only as long as the enclosing lambda: writes are suppressed during the import and no
    // longer when the refreshes below run.
    data_sync::SuppressWrites quiet;
    return bundle::import(source, req);
  }();
  if (!done) return std::unexpected(refusal(done.error()));

  BundleImport out;
  out.bundleId = done->bundle_id;
  out.seq = done->seq;
  out.chain = done->chain;
  // The engine's "incremental" is shortened to the "incr" the answer uses; other values, such as
  // "full", pass unchanged.
  out.kind = done->kind == "incremental" ? "incr" : done->kind;
  out.signer = signer_of(done->signer);
  for (const auto& p : done->projects) out.projects.push_back({p.project, p.action, p.head, p.conflicts});
  if (done->ack) {
    out.ack = done->ack->string();
    if (!text::valid_utf8(out.ack)) return refuse_import(500, "path contains invalid UTF-8 characters");
  }

  if (trust) remember_name(*(*reg)->machine_db, done->signer.device, done->signer.name);
  bool created = false;
  // Projects that were up to date are refreshed and announced as well. The refresh comes before
  // the notice, so whoever reacts to the notice comes after it.
  for (const auto& p : out.projects) {
    data_sync::refresh_project(p.project);
    bus::notify_project(p.project, "sync");
    created = created || p.action == "created";
  }
  // Once per import, however many projects were created: "created", "merged", "created" still
  // advances it a single time.
  if (created) bus::advance_projects_generation();
  bus::notify("projects");
  bus::notify("sync");
  // The loop's turns take the new heads to the targets; the follow pass is
  // not asked again (it would find this bundle taken and say so).
  data_sync::ring_loop_bell();
  return out;
}

}  // namespace rez::bundles
