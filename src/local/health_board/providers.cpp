// A kind of the providers overview as a board row.
#include <string>

#include "base/text/text.hpp"
#include "local/health_board/health_board.hpp"

namespace rez::health_board {
namespace {

// Returns null both when the key is missing and when its value is not a string, so callers test
// one pointer for either case.
const std::string* text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

// The first character upper-cased (all of its upper case), the rest with
// its trailing full stops dropped, then one full stop; empty stays empty.
std::string sentence(std::string_view detail) {
  // Returns before detail[0] is read, as an empty view has no first byte.
  if (detail.empty()) return {};
  std::size_t len = 1;
  const auto lead = static_cast<unsigned char>(detail[0]);
  // The lead byte of a UTF-8 sequence tells its length, so a multi-byte letter is upper-cased
  // whole: "é" starts with 0xC3 and takes 2 bytes.
  if (lead >= 0xF0)
    len = 4;
  else if (lead >= 0xE0)
    len = 3;
  else if (lead >= 0xC0)
    len = 2;
  // A sequence cut short would put len past the end, and substr(len) throws there.
  len = std::min(len, detail.size());
  std::string out = text::to_upper(detail.substr(0, len));
  std::string_view rest = detail.substr(len);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  out += rest;
  out += '.';
  return out;
}

}  // namespace

// Finds the implementation whose id equals the kind's active one and turns its health into an
// optional row. No active id, no list, no match or a planned state gives no row at all.
std::optional<json::Value> provider_row(const json::Value& kind) {
  const std::string* active = text_of(kind, "active");
  if (!active) return std::nullopt;
  const json::Value* impls = kind.find("implementations");
  const json::Array* list = impls ? impls->get_array() : nullptr;
  if (!list) return std::nullopt;
  const json::Value* impl = nullptr;
  for (const auto& i : *list) {
    const std::string* id = text_of(i, "id");
    if (id && *id == *active) {
      impl = &i;
      break;
    }
  }
  if (!impl) return std::nullopt;
  const json::Value* health = impl->find("health");
  const json::Value none;
  const json::Value& h = health && health->is_object() ? *health : none;
  const std::string* state = text_of(h, "state");
  if (state && *state == "planned") return std::nullopt;
  const std::string* k = text_of(kind, "kind");
  const std::string* label = text_of(kind, "label");
  const std::string* impl_label = text_of(*impl, "label");
  const std::string* summary = text_of(kind, "summary");
  const std::string* detail = text_of(h, "detail");
  // "ready" becomes ok and "needs_setup" problem; a missing or other state becomes absent, which
  // does not colour the light.
  const std::string row_state = !state ? "absent" : *state == "ready" ? "ok" : *state == "needs_setup" ? "problem" : "absent";
  return check_item("provider:" + (k ? *k : std::string()),
                    (label ? *label : std::string("Provider")) + ": " + (impl_label ? *impl_label : *active),
                    summary ? *summary : std::string(), "optional", row_state, sentence(detail ? *detail : ""));
}

}  // namespace rez::health_board
