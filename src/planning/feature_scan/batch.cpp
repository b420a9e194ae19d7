// Feature records made in batches through the collection's many-create.
#include "planning/feature_scan/batch.hpp"

#include "planning/features/readers.hpp"
#include "planning/features/spec.hpp"
#include "planning/features/store.hpp"
#include "project/collections/writes.hpp"

namespace rez::features_scan {

void CreateBatch::add(std::string key, json::Object request) {
  keys_.insert(key);
  pending_.emplace_back(std::move(key), std::move(request));
}

void CreateBatch::write() {
  if (pending_.empty()) return;
  std::vector<json::Object> requests;
  requests.reserve(pending_.size());
  for (auto& [key, request] : pending_) requests.push_back(std::move(request));
  auto pending = std::move(pending_);
  pending_.clear();
  keys_.clear();
  auto made = collections::create_many(root_, project_, features::COLLECTION, requests);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string& key = pending[i].first;
    if (!made[i]) {
      failed_(key, features::scan_change_message(made[i].error()));
      continue;
    }
    const json::Value* rec = made[i]->find("record");
    made_(key, std::string(features::record_id(rec ? *rec : *made[i])));
  }
}

}  // namespace rez::features_scan
