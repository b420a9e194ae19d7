#pragma once
// Taking a bundle in: the import job behind POST /api/sync/import and the
// follow pass. The engine checks the whole bundle (checksums, signature,
// names inside, signer, chain) before any project changes; this job gives
// it what it needs, turns its refusals into answers with their statuses,
// remembers the name of a signer the person has just trusted and tells the
// rest of the service what changed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "data_sync/bundles/records.hpp"

namespace rez::data_sync {
struct DataSync;
}

namespace rez::bundles {

// What the bundle jobs take from the sync service of this process: the
// projects root, whether sync is on, and the running loop's state (its
// change journal and wake-up) when there is one.
struct SyncService {
  std::filesystem::path root;
  bool enabled = false;
  std::shared_ptr<data_sync::DataSync> state;
};
// The service of this process; none while the sync loop was never started.
std::optional<SyncService> this_service();

// Whether the root has its store yet: the lists do not make one.
bool has_store(const std::filesystem::path& root);

struct ImportBody {
  std::string path;
  bool trust = false;
  std::optional<std::string> fingerprint;
  static const json::Record<ImportBody>& json_record();
};

// What an import did to one project.
struct ProjectImport {
  std::string project;
  std::string action;  // "created", "fast-forward", "merged", "up-to-date"
  std::string head;
  std::uint64_t conflicts = 0;
  static const json::Record<ProjectImport>& json_record();
};

// The answer of an import.
struct BundleImport {
  std::string bundleId;
  std::uint64_t seq = 0;
  std::string chain;
  std::string kind;  // "full" or "incr"
  Signer signer;
  std::vector<ProjectImport> projects;
  std::string ack;  // the acknowledgement written beside the bundle
  static const json::Record<BundleImport>& json_record();
};

// The program's own version text, handed to the engine's format checks.
std::string program_version();

// One import. A refused signer is 409 with `untrusted`, `signer` and
// `inside` beside the sentence; a damaged or foreign bundle is 422; a gap in
// the chain or a missing base is 409; anything else 500.
JobResult<BundleImport> import_job(const SyncService& service, const std::string& path, bool trust,
                                   const std::optional<std::string>& fingerprint);

}  // namespace rez::bundles
