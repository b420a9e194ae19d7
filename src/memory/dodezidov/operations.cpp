// The fixed engine operations other parts of the service use.
#include "base/json/write.hpp"
#include "memory/dodezidov/dodezidov.hpp"

namespace rez::dodezidov {

namespace {

std::string rendering_operations(const Reply& r) { return std::to_string(r.status) + " " + json::write(r.body); }

bool delivered_ok_operations(const Reply& r) { return r.status >= 200 && r.status < 300; }

}  // namespace

Result<void> delete_document(std::string_view bank, std::string_view document_id) {
  const Reply r = call("DELETE", "/v1/default/banks/" + percent_encode(bank) + "/documents/" + percent_encode(document_id),
                       std::nullopt);
  if (delivered_ok_operations(r) || r.status == 404) return {};
  return fail("delete document " + std::string(document_id) + ": " + rendering_operations(r));
}

Result<json::Value> retain_document(std::string_view bank, std::string_view document_id,
                                                 std::string_view content, std::string_view context,
                                                 const std::vector<std::string>& tags,
                                                 const std::optional<std::string>& occurred_at,
                                                 std::string_view extraction_mode) {
  (void)delete_document(bank, document_id);
  json::Object item;
  item.push_back("content", content);
  item.push_back("context", context);
  item.push_back("document_id", document_id);
  json::Array t;
  for (const auto& tag : tags) t.push_back(json::Value(tag));
  item.push_back("tags", std::move(t));
  if (occurred_at) item.push_back("occurred_at", *occurred_at);
  const std::string base = "/v1/default/banks/" + percent_encode(bank);
  json::Object updates, patch;
  updates.push_back("retain_extraction_mode", extraction_mode);
  patch.push_back("updates", std::move(updates));
  const Reply p = call("PATCH", base + "/config", json::Value(std::move(patch)));
  if (!delivered_ok_operations(p)) return fail("patch retain_extraction_mode: " + rendering_operations(p));
  json::Array items;
  items.push_back(json::Value(std::move(item)));
  json::Object body;
  body.push_back("items", std::move(items));
  const Reply r = call("POST", base + "/memories", json::Value(std::move(body)));
  if (!delivered_ok_operations(r)) return fail("retain: " + rendering_operations(r));
  return r.body;
}

}  // namespace rez::dodezidov
