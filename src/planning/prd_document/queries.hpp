#pragma once
// The records of the PRD routes: the export's query (`format` required,
// the route serves "md" and refuses every other; `as` the document form)
// and the generation's optional body.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::prd_document {

struct PrdExportQuery {
  std::string format;
  std::optional<std::string> as;
  static constexpr bool kQuery = true;
  static const json::Record<PrdExportQuery>& json_record();
};

struct PrdGenerateBody {
  std::optional<std::string> template_id;
  static const json::Record<PrdGenerateBody>& json_record();
};

}  // namespace rez::prd_document
