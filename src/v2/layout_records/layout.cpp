/*
 * Defines how the layout records are read from and written to JSON, and loads the presets bundled
 * with the program. Each json_record() builds its field table once and returns the same one
 * afterwards. parse_shipped_presets fills aliases from their bases while they are still plain
 * JSON, then converts each entry through Preset's table, where ProcessCodec hands the process to
 * the reader set by set_process_reader. builtin_presets() keeps the first result for good, so a
 * process reader has to be set before its first call to have a say in those presets.
 */
#include "v2/layout_records/layout.hpp"
#include "v2/layout_records/process_reader.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::layout {

// The text of layout-presets.json, built into the program.
extern const char* const kShippedPresets;

namespace {

// A JSON object kept as it is; any other value (null included) is refused.
struct ObjectCodec {
  static constexpr std::string_view expected = "a map";
  static bool read(json::TextIn& in, json::Value& out) {
    // Looks at the next character before reading, so a list, text or null is refused by type
    // without being parsed.
    if (in.peek_ws() != '{') return in.fail_invalid_type(expected);
    return in.value(out);
  }
  static bool read(json::ValueIn& in, const json::Value& v, json::Value& out) {
    if (!v.is_object()) return in.fail_type(v, expected);
    out = v;
    return true;
  }
  static json::Value write(const json::Value& v) { return v; }
};
// Shared by both read forms of ProcessCodec. The release store in set_process_reader pairs with
// their acquire loads, so whatever the setting thread wrote beforehand is visible to a thread that
// sees the pointer.
std::atomic<ProcessReader> g_process_reader{nullptr};

// A preset's process: read by the process spec's reader when one is set,
// else as any object.
struct ProcessCodec {
  static bool read(json::TextIn& in, json::Value& out) {
    // Loaded once into a local, so the null test and the call use the same pointer even if the
    // reader is changed in between.
    const ProcessReader reader = g_process_reader.load(std::memory_order_acquire);
    if (!reader) return ObjectCodec::read(in, out);
    json::Value given;
    // The reader works on a finished value, not on text, so the process is parsed whole first and
    // given is dropped once the reader has filled out.
    if (!in.value(given)) return false;
    std::string why;
    if (!reader(given, out, why)) return in.fail_data(std::move(why));
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& v, json::Value& out) {
    const ProcessReader reader = g_process_reader.load(std::memory_order_acquire);
    if (!reader) return ObjectCodec::read(in, v, out);
    std::string why;
    if (!reader(v, out, why)) return in.fail(std::move(why));
    return true;
  }
  static json::Value write(const json::Value& v) { return v; }
};
using ObjectListCodec = json::ListCodec<json::Value, ObjectCodec>;
using ObjectMapCodec = json::MapCodec<std::map<std::string, json::Value>, json::Value, ObjectCodec>;

// Anything that is not an object counts as empty too. Widget uses this both to leave props out
// when writing and to answer has_props(), so the two agree.
bool empty_object(const json::Value& v) {
  const json::Object* o = v.get_object();
  return !o || o->empty();
}

}  // namespace

void set_process_reader(ProcessReader reader) { g_process_reader.store(reader, std::memory_order_release); }

bool Widget::has_props() const { return !empty_object(props); }

const json::Record<SectionSpec>& SectionSpec::json_record() {
  static const auto r = json::record<SectionSpec>("SectionSpec", json::field("id", &SectionSpec::id),
                                                  json::field("label", &SectionSpec::label),
                                                  json::field("icon", &SectionSpec::icon).defaulted().skip_if_empty());
  return r;
}

const json::Record<FrozenPreset>& FrozenPreset::json_record() {
  static const auto r = json::record<FrozenPreset>("FrozenPreset", json::field("sections", &FrozenPreset::sections),
                                                   json::field("views", &FrozenPreset::views));
  return r;
}

// Absent props read as {}, not null, which keeps the rule that props is an object; ObjectCodec
// refuses an explicit null.
const json::Record<Widget>& Widget::json_record() {
  static const auto r = json::record<Widget>(
      "Widget", json::field("id", &Widget::id), json::field("component", &Widget::component),
      json::field("title", &Widget::title).defaulted().skip_if_empty(),
      json::field("column", &Widget::column).defaulted().skip_if_empty(),
      json::field<ObjectCodec>("props", &Widget::props)
          .default_with([] { return json::Value(json::Object{}); })
          .skip_if(&empty_object));
  return r;
}

// Unlike the optional fields, widgets may be absent when read but has no skip rule for writing.
const json::Record<View>& View::json_record() {
  static const auto r = json::record<View>(
      "View", json::field("id", &View::id), json::field("label", &View::label),
      json::field("icon", &View::icon).defaulted().skip_if_empty(),
      json::field("badge", &View::badge).defaulted().skip_if_empty(),
      json::field("section", &View::section).defaulted().skip_if_empty(),
      json::field("layout", &View::layout).defaulted().skip_if_empty(),
      json::field("hidden", &View::hidden).defaulted().skip_if_empty(),
      json::field("widgets", &View::widgets).defaulted());
  return r;
}

// The parameter has no name and its value is not used; its type alone selects this overload.
const json::Words<LayoutBase>& json_words(LayoutBase) {
  static const json::Words<LayoutBase> w{{"type", LayoutBase::Type}, {"none", LayoutBase::None}};
  return w;
}

const json::Record<ViewPatch>& ViewPatch::json_record() {
  static const auto r = json::record<ViewPatch>(
      "ViewPatch", json::field("label", &ViewPatch::label).defaulted().skip_if_empty(),
      json::field("icon", &ViewPatch::icon).defaulted().skip_if_empty(),
      json::field("section", &ViewPatch::section).defaulted().skip_if_empty(),
      json::field("badge", &ViewPatch::badge).defaulted().skip_if_empty());
  return r;
}

const json::Record<ViewOps>& ViewOps::json_record() {
  static const auto r = json::record<ViewOps>(
      "ViewOps", json::field("add", &ViewOps::add).defaulted().skip_if_empty(),
      json::field("remove", &ViewOps::remove).defaulted().skip_if_empty(),
      json::field("hidden", &ViewOps::hidden).defaulted().skip_if_empty(),
      json::field("patch", &ViewOps::patch).defaulted().skip_if_empty(),
      json::field("order", &ViewOps::order).defaulted().skip_if_empty());
  return r;
}

// Keys a request or a file leaves out of a widget edit read as empty; empty
// ones are not written.
const json::Record<WidgetOps>& WidgetOps::json_record() {
  // props goes through ObjectMapCodec, so each widget id must map to an object; a null or a list
  // there fails the read.
  static const auto r = json::record<WidgetOps>(
      "WidgetOps", json::field("add", &WidgetOps::add).defaulted().skip_if_empty(),
      json::field("remove", &WidgetOps::remove).defaulted().skip_if_empty(),
      json::field<ObjectMapCodec>("props", &WidgetOps::props).defaulted().skip_if_empty(),
      json::field("order", &WidgetOps::order).defaulted().skip_if_empty());
  return r;
}

// base has a default for reading but no skip rule, unlike the three fields after it.
const json::Record<LayoutOverlay>& LayoutOverlay::json_record() {
  static const auto r = json::record<LayoutOverlay>(
      "LayoutOverlay", json::field("base", &LayoutOverlay::base).defaulted(),
      json::field("sections", &LayoutOverlay::sections).defaulted().skip_if_empty(),
      json::field("views", &LayoutOverlay::views).defaulted().skip_if_empty(),
      json::field("widgets", &LayoutOverlay::widgets).defaulted().skip_if_empty());
  return r;
}

// A patch with label "  ", icon "" and badge "openAsks" leaves the label, clears the icon, sets
// the badge and does not touch the section. Trimming serves the blank test only: a label " Tasks "
// is stored with its spaces.
void patch_view(const ViewPatch& patch, View& view) {
  if (patch.label && !text::trim(*patch.label).empty()) view.label = *patch.label;
  auto apply = [](const std::optional<std::string>& p, std::optional<std::string>& field) {
    if (!p) return;
    if (p->empty())
      field.reset();
    else
      field = *p;
  };
  apply(patch.icon, view.icon);
  apply(patch.section, view.section);
  apply(patch.badge, view.badge);
}

// builtin has no field here, so a preset read through this table has it false until
// parse_shipped_presets sets it.
const json::Record<Preset>& Preset::json_record() {
  static const auto r = json::record<Preset>(
      "Preset", json::field("id", &Preset::id), json::field("label", &Preset::label),
      json::field("description", &Preset::description).defaulted(),
      json::field("family", &Preset::family).defaults_to("coding"),
      json::field("sections", &Preset::sections).defaulted(), json::field("views", &Preset::views).defaulted(),
      json::field<ObjectListCodec>("collections", &Preset::collections).defaulted(),
      json::field<ProcessCodec>("process", &Preset::process).default_with([] { return json::Value(json::Object{}); }),
      json::field("aliasOf", &Preset::alias_of).defaulted().skip_if_empty(),
      json::field("legacy", &Preset::legacy).defaulted().skip_if_empty());
  return r;
}

namespace {
// An entry that is not an object or has no text id adds nothing, so the resulting list can be
// shorter than its source and positions need not match.
void push_id(const json::Value& e, std::vector<std::string>& out) {
  if (const json::Value* id = e.is_object() ? e.find("id") : nullptr; id && id->is_string())
    out.push_back(id->as_string());
}
}  // namespace

std::vector<std::string> Preset::collection_ids() const {
  std::vector<std::string> out;
  for (const json::Value& c : collections) push_id(c, out);
  return out;
}

// A process without a "stages" array gives an empty list, as the default {} does.
std::vector<std::string> Preset::stage_ids() const {
  std::vector<std::string> out;
  if (const json::Value* stages = process.find("stages"); stages && stages->is_array())
    for (const json::Value& s : stages->as_array()) push_id(s, out);
  return out;
}

// Fails on the first bad entry, so the caller gets the complete list or a message, never a part of
// the list.
Result<std::vector<Preset>> parse_shipped_presets(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail("layout-presets.json (bundled) does not parse: " + doc.error().text());
  std::vector<Preset> out;
  const json::Value* list = doc->find("presets");
  // Valid JSON without a "presets" array gives an empty list, not a failure.
  if (!list || !list->is_array()) return out;
  const json::Array& entries = list->as_array();
  // Used to pass over aliases in the search for a base: an alias of an alias is therefore reported
  // as undefined.
  auto is_alias = [](const json::Value& e) { return e.is_object() && e.find("aliasOf"); };
  for (const json::Value& e : entries) {
    // A copy, because the fill below changes it while entries must stay as written for later
    // searches.
    json::Value entry = e;
    if (const json::Value* a = e.is_object() ? e.find("aliasOf") : nullptr; a && a->is_string()) {
      // The whole list is searched, so an alias may stand before its base. If two entries share
      // the id, the first one serves.
      const json::Value* base = nullptr;
      for (const json::Value& b : entries)
        if (!is_alias(b) && b.is_object() && b.find("id") && *b.find("id") == *a) {
          base = &b;
          break;
        }
      if (!base) {
        const json::Value* id = e.find("id");
        return fail("layout-presets.json (bundled): '" + (id && id->is_string() ? id->as_string() : std::string()) +
                    "' is an alias of '" + a->as_string() + "', which the file does not define");
      }
      // Only keys the alias lacks are copied, and presence is what counts. An alias with "views":
      // [] keeps its empty views and takes family, sections, collections and process from the
      // base. id, label and description are not inherited. This has to come before the conversion,
      // which would put defaults in place of absent keys and hide the difference.
      for (const char* k : {"family", "sections", "views", "collections", "process"})
        if (!entry.find(k))
          if (const json::Value* bv = base->find(k)) entry.as_object().set(k, *bv);
    }
    // A process copied from a base passes through ProcessCodec again here, once for each alias.
    auto p = json::from_value<Preset>(entry);
    if (!p) return fail("layout-presets.json (bundled) does not parse: " + p.error().text());
    p->builtin = true;
    out.push_back(std::move(*p));
  }
  return out;
}

std::string_view shipped_presets_text() { return kShippedPresets; }

const std::vector<Preset>& builtin_presets() {
  static const std::vector<Preset> list = [] {
    auto r = parse_shipped_presets(shipped_presets_text());
    REZ_ASSERT(r, r.error().message.c_str());
    return std::move(*r);
  }();
  return list;
}

// Returns a copy, so a caller may change the preset without touching the shared list.
std::optional<Preset> builtin_preset(std::string_view id) {
  for (const Preset& p : builtin_presets())
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<Preset> preset_by_name(std::optional<std::string_view> family) {
  if (family && *family == "coding") return builtin_preset("coding");
  return std::nullopt;
}

std::string compact(const View& v) { return json::to_json(v); }
std::string compact(const Widget& w) { return json::to_json(w); }

}  // namespace rez::layout

REZ_JSON_RECORD(rez::layout::SectionSpec);
REZ_JSON_RECORD(rez::layout::Widget);
REZ_JSON_RECORD(rez::layout::View);
REZ_JSON_RECORD(rez::layout::FrozenPreset);
REZ_JSON_RECORD(rez::layout::ViewPatch);
REZ_JSON_RECORD(rez::layout::ViewOps);
REZ_JSON_RECORD(rez::layout::WidgetOps);
REZ_JSON_RECORD(rez::layout::LayoutOverlay);
REZ_JSON_RECORD(rez::layout::Preset);
