/*
 * Checks a content block, given as a type name and its properties, and reports the first rule it
 * breaks. A block passes through the known types, the optional lane, the properties its type
 * requires and then the type's own further rule, in that order. The list of required properties
 * can also be asked for; it is found by running the same check on a growing probe, so the two
 * cannot drift apart. That lookup reads the error text, which ties it to the wording of the
 * missing-property message. Apart from constant tables there is no shared state.
 */
#include "project/blocks/blocks.hpp"

#include <algorithm>
#include <array>

#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::blocks {

namespace {

constexpr std::array<std::string_view, 17> kTypes = {
    "heading", "text", "list",    "callout", "table", "image",     "svg",  "divider", "checklist",
    "slot",    "code", "command", "sketch",  "expect", "check", "knowledge", "task"};
constexpr std::array<std::string_view, 3> kLanes = {"fast", "full", "both"};
constexpr std::array<std::string_view, 4> kVerify = {"human", "serial", "compile", "photo"};
constexpr std::array<std::string_view, 4> kVariants = {"info", "warn", "danger", "success"};
// The limit itself is allowed: 120 passes, 121 is refused. The error text spells the number out,
// so change both together.
constexpr std::size_t kTaskTextMax = 120;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view s) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// The properties a type requires, in the order they are tested.
std::span<const std::string_view> required_of(std::string_view type) {
  // Static, because the returned spans point into these arrays after the call. Image and divider
  // are the known types that get an empty span; image has its either-or rule in further_rule.
  static constexpr std::string_view text[] = {"text"}, items[] = {"items"}, table[] = {"headers", "rows"},
                                    content[] = {"content"}, name[] = {"name"}, run[] = {"run"},
                                    sketch[] = {"artifactPath", "fqbn"}, contains[] = {"contains"},
                                    knowledge[] = {"title", "body"};
  auto of = [](const auto& a) { return std::span<const std::string_view>(a); };
  if (type == "heading" || type == "text" || type == "callout" || type == "check" || type == "task") return of(text);
  if (type == "list" || type == "checklist") return of(items);
  if (type == "table") return of(table);
  if (type == "svg" || type == "code") return of(content);
  if (type == "slot") return of(name);
  if (type == "command") return of(run);
  if (type == "sketch") return of(sketch);
  if (type == "expect") return of(contains);
  if (type == "knowledge") return of(knowledge);
  return {};
}

// Null both for a missing property and for one that is not a string, so the optional words tested
// through it are judged only when they are strings.
const std::string* text_of(const json::Object& props, std::string_view key) {
  const json::Value* v = props.find(key);
  return v ? v->get_string() : nullptr;
}

// The further rule of a type, after its required properties.
Status further_rule(std::string_view type, const json::Object& props) {
  if (type == "heading") {
    // Only a whole, non-negative number is held to the two levels; anything
    // else (a negative or fractional number, another kind) passes.
    std::uint64_t level = 0;
    const json::Value* v = props.find("level");
    if (v && v->is_integer() && v->get_u64(level) && level != 2 && level != 3)
      return fail("heading.level must be 2 or 3");
  } else if (type == "callout") {
    if (const std::string* variant = text_of(props, "variant"); variant && !one_of(kVariants, *variant))
      return fail("callout.variant '" + *variant + "' is not valid");
  } else if (type == "image") {
    if (!props.contains("assetId") && !props.contains("fileId"))
      return fail("an image block needs `assetId` (a bench capture) or `fileId` (a Files-tab upload)");
  } else if (type == "checklist") {
    // Dereferenced without a test: validate() has already required items, so further_rule must not
    // run before that step.
    const json::Array* items = props.find("items")->get_array();
    if (!items) return fail("checklist.items must be an array");
    for (std::size_t i = 0; i < items->size(); ++i) {
      // Both {"text":"a"} and "a" are good items; the error gives the index, from 0, and the item
      // as JSON.
      const json::Value& item = (*items)[i];
      const json::Value* text = item.is_object() ? item.find("text") : nullptr;
      if (!item.is_string() && !(text && text->is_string()))
        return fail("checklist.items[" + std::to_string(i) + "] must be a string, or an object with a string `text` — got " +
                    json::write(item));
    }
  } else if (type == "command") {
    // Either one is enough, and only its presence is tested.
    if (!props.contains("label") && !props.contains("explain"))
      return fail(
          "a command block needs `label` (what it does, a few words) or `explain` (one sentence) — the fast lane shows "
          "it instead of the shell line once the command has run");
  } else if (type == "check") {
    if (const std::string* verify = text_of(props, "verify"); verify && !one_of(kVerify, *verify))
      return fail("check.verify '" + *verify + "' must be one of: " + joined(kVerify));
  } else if (type == "task") {
    if (const std::string* text = text_of(props, "text"))
      if (std::size_t n = text::char_count(*text); n > kTaskTextMax)
        return fail("task.text must be a short imperative (<=120 chars), got " + std::to_string(n) +
                    ". Put the explanation in `detail`.");
  }
  return {};
}

}  // namespace

// The spans view constants, so they stay valid for the whole run.
std::span<const std::string_view> known_types() { return kTypes; }
std::span<const std::string_view> verify_modes() { return kVerify; }

// Presence is enough here: an empty string passes, which required_props() relies on.
Status require_prop(std::string_view type, const json::Object& props, std::string_view prop) {
  if (props.contains(prop)) return {};
  return fail("block type '" + std::string(type) + "' requires prop '" + std::string(prop) + "'");
}

Status validate(std::string_view type, const json::Object& props) {
  // Has to come first, since an unknown type has no required properties and no further rule and
  // would otherwise pass.
  if (!one_of(kTypes, type))
    return fail("unknown block type '" + std::string(type) + "'. Known types: " + joined(kTypes));
  if (const json::Value* lane = props.find("lane")) {
    const std::string* s = lane->get_string();
    // A lane that is not a string is read as the empty word, which is no lane, and so is refused.
    std::string_view word = s ? std::string_view(*s) : std::string_view();
    if (!one_of(kLanes, word)) return fail("block.lane '" + std::string(word) + "' must be one of: " + joined(kLanes));
  }
  for (std::string_view key : required_of(type))
    if (auto present = require_prop(type, props, key); !present) return present;
  return further_rule(type, props);
}

// Asks validate() again and again, adding the property it misses each time. For sketch the probe
// {} yields artifactPath, the next try yields fqbn, and the third passes, giving those two in
// order. For checklist, items is added as an empty string, the next error is about the array, and
// the loop ends with items alone.
std::vector<std::string> required_props(std::string_view type) {
  // Must match the start of require_prop()'s message word for word, or the list comes back empty.
  const std::string lead = "block type '" + std::string(type) + "' requires prop '";
  json::Object probe;
  std::vector<std::string> out;
  // A bound on the tries; a type requiring more than 16 properties would be cut short.
  for (int i = 0; i < 16; ++i) {
    Status s = validate(type, probe);
    // An unknown type stops here at once and gives an empty list.
    if (s || !s.error().message.starts_with(lead)) break;
    std::string_view rest = std::string_view(s.error().message).substr(lead.size());
    // The name runs up to the closing quote of the message.
    std::string name(rest.substr(0, rest.find('\'')));
    out.push_back(name);
    probe.set(std::move(name), json::Value(""));
  }
  return out;
}

}  // namespace rez::blocks
