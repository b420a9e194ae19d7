#pragma once
// The export of a sync bundle, in front of the engine's writer: which
// projects go (every one taking part in sync, or those named; a private one
// never), each checkpointed first, one named .duzozir file or the next
// numbered file of a folder of bundles, full or incremental (from what the
// receivers acknowledged beside the bundles, else from what the folder got
// last), the engine's failures as answers, and what the folder received
// remembered for the next export there. Exports into one folder (or one
// file) run one at a time, from reading the folder's state to storing it.
// The signing key lives only for the job and is zeroed when it ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "data_sync/bundles/records.hpp"
#include "sync/keys/keys.hpp"

namespace rez::bundle {
struct CreateError;
}

namespace rez::bundles {

// What an export reads of the sync service and asks of it.
struct ExportService {
  std::filesystem::path root;  // the projects root
  bool enabled = false;        // sync is switched on
  std::string version;         // this program's version text
  // Commits the project's pending changes now; the sentence when it cannot.
  std::function<Status(const std::string& project, const std::string& reason)> checkpoint;
  // The person's name.
  std::function<Result<std::string>()> person;
  // Fills `into` with this machine's device key; the reason when it cannot.
  std::function<Status(keys::KeyPair& into)> load_key;
  // Tests: every copy of the key the job held, as it lets go of it.
  std::function<void(const keys::KeyPair&)> key_dropped;
};

// The device key of the machine of that projects root into `into` (the key
// file, else the OS keychain, and it must be the one on record); the reason
// when there is none or it cannot be used. Copies of the seed are zeroed.
Status read_device_key(const std::filesystem::path& root, keys::KeyPair& into);

// This process's sync service: its projects root and switch, its
// checkpoints, the person's name and the device key's file.
ExportService export_service();

// "sync.export." and the SHA-256 of the path's text as 64 lowercase hex
// digits (a part that is not UTF-8 read as U+FFFD).
std::string export_key(const std::filesystem::path& folder);
// The person's name, or "someone" when it cannot be had.
std::string signer_person(const ExportService& service);
// "<person>'s REZ (<device id>)".
std::string signer_label(const ExportService& service, const keys::PublicKey& key);
// This machine's key into `into`, or 500 "this machine's key could not be read: <reason>".
JobResult<void> device_key(const ExportService& service, keys::KeyPair& into);
// The answer of a failed write: the guard's hits as 409 with `blocked`,
// nothing to bundle and a project it cannot bundle as 409, the rest 500.
JobFailure export_error(const bundle::CreateError& e);

// A path given in full: starting with "/", or (windows) with a drive letter,
// ":" and a separator.
bool full_path(std::string_view path, bool windows);

// One export: `to`, the projects named (empty: the default choice), the
// kind ("full", "incremental", anything else is auto) and the engine's
// folder flag.
JobResult<BundleExport> export_job(const ExportService& service, const std::string& to,
                                   const std::vector<std::string>& projects, const std::string& kind, bool folder);

}  // namespace rez::bundles
