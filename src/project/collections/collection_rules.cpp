// The registry of collections' own write rules.
#include "project/collections/collection_rules.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace rez::collections {

namespace {

struct RulesSlot {
  std::shared_mutex lock;
  // Entries are never removed, so a pointer handed out stays valid.
  std::map<std::string, std::unique_ptr<CollectionRules>, std::less<>> by_collection;
};

RulesSlot& rules_slot_collection_rules() {
  static RulesSlot slot;
  return slot;
}

}  // namespace

void set_collection_rules(std::string collection, CollectionRules rules) {
  RulesSlot& slot = rules_slot_collection_rules();
  std::unique_lock held(slot.lock);
  auto& entry = slot.by_collection[std::move(collection)];
  if (entry)
    *entry = std::move(rules);
  else
    entry = std::make_unique<CollectionRules>(std::move(rules));
}

const CollectionRules* collection_rules(std::string_view collection) {
  RulesSlot& slot = rules_slot_collection_rules();
  std::shared_lock held(slot.lock);
  auto it = slot.by_collection.find(collection);
  return it == slot.by_collection.end() ? nullptr : it->second.get();
}

}  // namespace rez::collections
