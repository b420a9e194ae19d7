// Feature records made in batches through the collection's many-create.
#include "planning/feature_scan/batch.hpp"

#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/store.hpp"
#include "project/collections/writes.hpp"

namespace rez::features_scan {

void CreateBatch::add(std::string key, json::Object request, json::Object derived) {
  // The key is copied here before the next line moves it away.
  keys_.insert(key);
  pending_.push_back(Pending{std::move(key), std::move(request), std::move(derived)});
}

void CreateBatch::write() {
  if (pending_.empty()) return;
  std::vector<json::Object> requests, derived;
  requests.reserve(pending_.size());
  derived.reserve(pending_.size());
  for (auto& p : pending_) {
    requests.push_back(std::move(p.request));
    derived.push_back(std::move(p.derived));
  }
  // Both members are emptied before the callbacks run: inside one, waits() is false for this
  // batch's keys, and what it adds goes into the next batch.
  auto pending = std::move(pending_);
  pending_.clear();
  keys_.clear();
  collections::Derive late;
  // This refers to requests by index, so the vector must keep its order and outlive the
  // create_many call.
  if (derive_) late = [&](std::size_t i) { return derive_(requests[i]); };
  auto made = collections::create_many(root_, project_, features::COLLECTION, requests, derived, late);
  // made[i] answers pending[i]. Only the request and the derived values were moved out above, so
  // each key is still there.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string& key = pending[i].key;
    if (!made[i]) {
      failed_(key, features::scan_change_message(made[i].error()));
      continue;
    }
    const json::Value* rec = made[i]->find("record");
    made_(key, std::string(features::record_id(rec ? *rec : *made[i])));
  }
}

}  // namespace rez::features_scan
