/*
 * Small lookups that check each layer of their input in turn and answer with an empty optional as
 * soon as a needed piece is absent or of the wrong type.
 */
#include "data_sync/settings/small_ops.hpp"

#include "sync/bundle/format.hpp"

namespace rez::data_sync::bundles {

std::optional<std::uint64_t> next_seq(const std::optional<std::filesystem::path>& chain_folder) {
  if (!chain_folder) return std::nullopt;
  const auto listed = rez::bundle::list_bundles(*chain_folder);
  if (listed.empty()) return 1;
  // Counts on from the last listed number, not from the number of bundles, so gaps stay: 1, 2, 5
  // gives 6. This relies on the listing being in ascending order.
  return listed.back().first + 1;
}

}  // namespace rez::data_sync::bundles

namespace rez::loop_action {

std::optional<json::Value> done_only(const std::optional<json::Value>& loop) {
  if (!loop || !loop->is_object()) return std::nullopt;
  const json::Value* status = loop->as_object().find("status");
  // The type is tested before the text is read; a number or a differently cased word does not
  // pass.
  if (!status || !status->is_string() || status->as_string() != "done") return std::nullopt;
  return *loop;
}

std::optional<std::string> first_stage_when_done(const std::optional<json::Value>& loop, const json::Value& loop_template) {
  if (!done_only(loop) || !loop_template.is_object()) return std::nullopt;
  const json::Value* stages = loop_template.as_object().find("stages");
  if (!stages || !stages->is_array() || stages->as_array().empty()) return std::nullopt;
  const json::Value& first = stages->as_array().front();
  // A first stage that is not an object has no id to look up; later stages are not tried.
  const json::Value* id = first.is_object() ? first.as_object().find("id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

}  // namespace rez::loop_action

namespace rez::task_loop {

std::optional<std::string> prefixed_text(const std::optional<std::string>& text, const std::optional<std::string>& prefix) {
  if (!text) return std::nullopt;
  if (!prefix) return *text;
  return *prefix + ": " + *text;
}

}  // namespace rez::task_loop
