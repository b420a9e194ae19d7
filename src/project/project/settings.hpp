#pragma once
// A project's settings patch: a JSON object merged into the project's
// document at the top level (null removes a key, any other value replaces
// the key's whole value), read back as the document, every changed setting
// that has a rule checked (some normalised), then stored and journalled as
// "meta_update" with the patch as sent. Keys other operations own (the id,
// guards, bindings, platform link, targets, application, parent, plan) are
// refused with the sentence that names the right way.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

// Exactly "on", "off" or "inherit".
bool is_tristate(std::string_view setting);

// The first owned key the patch holds, in the fixed order (not the
// patch's), whatever its value: that key's sentence.
Status refuse_owned_keys(const json::Object& patch);

// The patch applied to a meta: merged, read back ("patch produced invalid
// meta: <reason>"), checked and normalised. The meta given is unchanged.
Result<Meta> patched_meta(const Meta& current, const json::Object& patch);

// The whole operation on a stored project: owned keys and service choices
// refused before anything is loaded, then the change under the project's
// write lock. A journal failure after the save is the outcome.
Status update_meta(const std::filesystem::path& root, std::string_view id, const json::Object& patch);

}  // namespace rez::project
