#pragma once
// The JSON forms of the bundle jobs: what an export remembers of a folder of
// numbered bundles, the export's request body and its answer, the device
// that signed a bundle, and the failure a job ends with (a status, a
// sentence and the members the answer carries beside "error").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "sync/records/records.hpp"

namespace rez::bundles {

// Stored as compact JSON under the folder's export key; `last` maps a
// project id to the commit the folder's bundles carried it to.
struct ExportState {
  std::string chain;
  std::uint64_t seq = 0;
  std::map<std::string, std::string> last;
  bool operator==(const ExportState&) const = default;
  static const json::Record<ExportState>& json_record();
};

// POST /api/sync/export.
struct ExportBody {
  std::string to;
  std::optional<std::vector<std::string>> projects;
  std::optional<std::string> kind;  // "full", "incremental", anything else is "auto"
  bool folder = false;
  static const json::Record<ExportBody>& json_record();
};

// The answer of an export; `projects` by id in byte order.
struct BundleExport {
  std::string path;
  std::string bundle_id;  // "bundleId"
  std::uint64_t seq = 0;
  std::string chain;
  std::string kind;  // "full" or "incr"
  std::uint64_t bytes = 0;
  std::map<std::string, sync::records::ProjectEntry> projects;
  static const json::Record<BundleExport>& json_record();
};

// The device that signed a bundle.
struct Signer {
  std::string device;
  std::string name;
  std::string public_key;  // "publicKey"
  std::string fingerprint;
  static const json::Record<Signer>& json_record();
};

// How a bundle job fails: the answer's status, its "error" sentence, and an
// object whose members follow "error" (null: none).
struct JobFailure {
  std::uint16_t status = 500;
  std::string sentence;
  json::Value extra;
  bool operator==(const JobFailure&) const = default;
};
template <class T>
using JobResult = Result<T, JobFailure>;
std::unexpected<JobFailure> job_failure(std::uint16_t status, std::string sentence, json::Value extra = {});

}  // namespace rez::bundles
