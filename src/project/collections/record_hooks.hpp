#pragma once
// What a collection's own rules add to the generic record writes: a check
// of the incoming fields before anything is written (it may rewrite them:
// stamps, normal forms), and a step after the record and its changelog
// entry are stored. The composition fills them once at start; empty hooks
// change nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::collections {

struct RecordHooks {
  // collection, incoming fields (changed in place), the stored fields before
  // the write (none on create), the record id (none on create): a refusal's
  // sentence, or none.
  std::function<std::optional<std::string>(std::string_view collection, json::Object& fields,
                                           const json::Object* prior, std::optional<std::string_view> id)>
      check;
  // root, project, collection, the record as written: a store error's
  // sentence, or none.
  std::function<std::optional<std::string>(const std::filesystem::path& root, std::string_view project,
                                           std::string_view collection, const json::Value& record)>
      after;
};

void set_record_hooks(RecordHooks hooks);
const RecordHooks& record_hooks();

}  // namespace rez::collections
