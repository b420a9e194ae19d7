#pragma once
// The pipeline routes' one error rule: a sentence of the work answers
// {"error": sentence}, 404 when it names something that does not exist,
// else 400.
#include <string>
#include <utility>

#include "control/errors/errors.hpp"

namespace rez::pipeline_routes {

inline std::unexpected<api::Failure> failed(std::string sentence) {
  return std::unexpected(api::error_body(std::move(sentence)));
}

}  // namespace rez::pipeline_routes
