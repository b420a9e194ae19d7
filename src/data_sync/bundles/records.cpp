#include "data_sync/bundles/records.hpp"

#include "base/json/record.hpp"

namespace rez::bundles {

const json::Record<ExportState>& ExportState::json_record() {
  static const auto r = json::record<ExportState>("ExportState", json::field("chain", &ExportState::chain),
                                                  json::field("seq", &ExportState::seq),
                                                  json::field("last", &ExportState::last));
  return r;
}

const json::Record<ExportBody>& ExportBody::json_record() {
  static const auto r = json::record<ExportBody>(
      "ExportBody", json::field("to", &ExportBody::to), json::field("projects", &ExportBody::projects).defaulted(),
      json::field("kind", &ExportBody::kind).defaulted(), json::field("folder", &ExportBody::folder).defaulted());
  return r;
}

const json::Record<BundleExport>& BundleExport::json_record() {
  static const auto r = json::record<BundleExport>(
      "BundleExport", json::field("path", &BundleExport::path), json::field("bundleId", &BundleExport::bundle_id),
      json::field("seq", &BundleExport::seq), json::field("chain", &BundleExport::chain),
      json::field("kind", &BundleExport::kind), json::field("bytes", &BundleExport::bytes),
      json::field("projects", &BundleExport::projects));
  return r;
}

const json::Record<Signer>& Signer::json_record() {
  static const auto r = json::record<Signer>("Signer", json::field("device", &Signer::device),
                                             json::field("name", &Signer::name),
                                             json::field("publicKey", &Signer::public_key),
                                             json::field("fingerprint", &Signer::fingerprint));
  return r;
}

std::unexpected<JobFailure> job_failure(std::uint16_t status, std::string sentence, json::Value extra) {
  return std::unexpected(JobFailure{status, std::move(sentence), std::move(extra)});
}

}  // namespace rez::bundles

REZ_JSON_RECORD(rez::bundles::ExportState);
REZ_JSON_RECORD(rez::bundles::ExportBody);
REZ_JSON_RECORD(rez::bundles::BundleExport);
REZ_JSON_RECORD(rez::bundles::Signer);
