/*
 * Describes StorybookQuery's one field, `touch`, in a record that is built on the first call and
 * shared by later ones.
 */
#include "ui/storybook_service/queries.hpp"

#include "base/json/record.hpp"

namespace rez::storybook_service {

const json::Record<StorybookQuery>& StorybookQuery::json_record() {
  static const auto r = json::record<StorybookQuery>("StorybookQuery", json::field("touch", &StorybookQuery::touch));
  return r;
}

}  // namespace rez::storybook_service

REZ_QUERY_RECORD(rez::storybook_service::StorybookQuery);
