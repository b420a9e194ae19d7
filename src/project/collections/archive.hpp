#pragma once
// Applying a PRD change record: its delta of section additions and
// modifications checked whole, then written section by section through the
// ordinary record writes, then the change marked archived with what landed.
// A change whose result lists applied sections is never applied again.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::collections {

// {record, applied, gateAdvice?}, or the failure of the step that stopped it
// (a change applied before is 409 with its sentence; the rest are record
// errors as the record routes answer them).
Result<json::Value, api::Failure> archive_change(const std::filesystem::path& root, std::string_view project_id,
                                                     std::string_view change_id);

}  // namespace rez::collections
