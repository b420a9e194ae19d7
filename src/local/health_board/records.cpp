/*
 * Defines how the health records map to JSON: the words for the health state, and the field tables
 * that tie each JSON key to a struct member. Each table is a function-local static, built on the
 * first call and returned by reference for later ones.
 */
#include "local/health_board/records.hpp"

#include "base/json/record.hpp"

namespace rez::health_board {

const json::Words<HealthState>& json_words(HealthState) {
  static const json::Words<HealthState> w{
      {"ready", HealthState::Ready}, {"attention", HealthState::Attention}, {"missing", HealthState::Missing}};
  return w;
}

// Both optional texts are marked skip_if_empty, so their keys drop out of the answer.
const json::Record<AdminHealthItem>& AdminHealthItem::json_record() {
  static const auto r = json::record<AdminHealthItem>(
      "AdminHealthItem", json::field("id", &AdminHealthItem::id), json::field("name", &AdminHealthItem::name),
      json::field("purpose", &AdminHealthItem::purpose), json::field("health", &AdminHealthItem::health),
      json::field("required", &AdminHealthItem::required), json::field("detail", &AdminHealthItem::detail),
      json::field("fix", &AdminHealthItem::fix).skip_if_empty(),
      json::field("runnable", &AdminHealthItem::runnable).skip_if_empty());
  return r;
}

// Unlike the record above, no field is skipped here, so a reader can count on each key.
const json::Record<ServiceHealth>& ServiceHealth::json_record() {
  static const auto r = json::record<ServiceHealth>(
      "ServiceHealth", json::field("id", &ServiceHealth::id), json::field("label", &ServiceHealth::label),
      json::field("purpose", &ServiceHealth::purpose), json::field("port", &ServiceHealth::port),
      json::field("state", &ServiceHealth::state), json::field("detail", &ServiceHealth::detail),
      json::field("fix", &ServiceHealth::fix), json::field("restarts", &ServiceHealth::restarts),
      json::field("comes_back", &ServiceHealth::comes_back));
  return r;
}

}  // namespace rez::health_board
