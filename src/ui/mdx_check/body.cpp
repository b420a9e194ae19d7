/*
 * Ties the fields of the route's structs to their JSON names. Each `json_record` builds its table
 * in a function-local static, on the first call, and returns a reference that stays good for the
 * rest of the program. The macros at the end register the types with the JSON and query readers.
 */
#include "ui/mdx_check/body.hpp"

#include "base/json/record.hpp"

namespace rez::mdx_check {

const json::Record<StoryRow>& StoryRow::json_record() {
  // The order of the fields is part of the format, because a row may also come as an array:
  // `["i","./B.stories","P"]` fills them from left to right. A missing `id` is accepted.
  static const auto r = json::record<StoryRow>("StoryRow", json::field("id", &StoryRow::id).defaulted(),
                                               json::field("importPath", &StoryRow::import_path),
                                               json::field("exportName", &StoryRow::export_name));
  return r;
}

const json::Record<CheckBody>& CheckBody::json_record() {
  // `stories` may be left out of an object, but the array form still needs its place filled or
  // counted: `["x"]` is refused.
  static const auto r = json::record<CheckBody>("CheckBody", json::field("source", &CheckBody::source),
                                                json::field("path", &CheckBody::path),
                                                json::field("stories", &CheckBody::stories).defaulted());
  return r;
}

const json::Record<CheckAnswer>& CheckAnswer::json_record() {
  static const auto r = json::record<CheckAnswer>("CheckAnswer", json::field("ok", &CheckAnswer::ok),
                                                  json::field("problems", &CheckAnswer::problems));
  return r;
}

const json::Record<ComponentsQuery>& ComponentsQuery::json_record() {
  static const auto r = json::record<ComponentsQuery>("ComponentsQuery", json::field("name", &ComponentsQuery::name),
                                                      json::field("view", &ComponentsQuery::view));
  return r;
}

}  // namespace rez::mdx_check

REZ_JSON_RECORD(rez::mdx_check::StoryRow);
REZ_JSON_RECORD(rez::mdx_check::CheckBody);
REZ_JSON_RECORD(rez::mdx_check::CheckAnswer);
REZ_QUERY_RECORD(rez::mdx_check::ComponentsQuery);
