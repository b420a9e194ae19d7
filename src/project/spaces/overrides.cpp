/*
 * Reads a workspace's overrides from stored JSON into typed records and describes how they are
 * written back. overrides_of is the way in: it takes the "overrides" member of a space, type or
 * template and hands it to the SpaceOverrides record, whose fields lead on to the records of the
 * nested parts. The shell setting goes through its own codec, since it may be a text or an object.
 * Each record is a function-local static, built on first use and shared from then on.
 */
#include "project/spaces/overrides.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace rez::spaces_resolve {

using json::field;

namespace {

// Passed to skip_if below. It looks only at whether the optional holds a value, so a present but
// empty list, or a present false, is still written.
template <class T>
bool absent(const std::optional<T>& o) {
  return !o.has_value();
}

}  // namespace

// Tries the text form first, then the object form. Null is refused here like a number or a list,
// so the codec's readers deal with null before they call this. An empty object is accepted and
// gives an empty map.
Result<project::ShellChoice> read_shell_choice(const json::Value& v) {
  if (const std::string* s = v.get_string()) return project::ShellChoice(*s);
  if (const json::Object* o = v.get_object()) {
    std::map<std::string, std::string> by_os;
    for (const auto& [os, id] : *o) {
      const std::string* s = id.get_string();
      // One id that is not a text refuses the whole map; the entries gathered so far are dropped
      // with it.
      if (!s) return fail(std::string(kShellChoiceRefusal));
      by_os[os] = *s;  // a name given twice keeps the later id
    }
    return project::ShellChoice(std::move(by_os));
  }
  return fail(std::string(kShellChoiceRefusal));
}

// The reverse of read_shell_choice. An OS map comes out in the key order of std::map, not in the
// order it was stored: windows then linux is written as linux then windows.
json::Value shell_choice_value(const project::ShellChoice& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return json::Value(*s);
  json::Object o;
  for (const auto& [os, id] : std::get<1>(c)) o.push_back(os, json::Value(id));
  return json::Value(std::move(o));
}

bool ShellChoiceCodec::read(json::TextIn& in, std::optional<project::ShellChoice>& out) {
  // The value is taken whole before its form is judged, so this reader and the one below share the
  // rules of read_shell_choice.
  json::Value v;
  // Malformed JSON inside the value fails the whole document as malformed.
  if (!in.value(v)) return false;
  // Cleared only once the JSON has parsed, so malformed input leaves out as it was, while null or
  // a refused value leaves it absent.
  out.reset();
  if (v.is_null()) return true;
  auto c = read_shell_choice(v);
  if (!c) return in.fail_data(std::string(kShellChoiceRefusal));
  out = std::move(*c);
  return true;
}

// The same steps for a value already parsed, so there is no malformed case; out is cleared first
// and stays absent when the value is refused.
bool ShellChoiceCodec::read(json::ValueIn& in, const json::Value& v, std::optional<project::ShellChoice>& out) {
  out.reset();
  if (v.is_null()) return true;
  auto c = read_shell_choice(v);
  if (!c) return in.fail(std::string(kShellChoiceRefusal));
  out = std::move(*c);
  return true;
}

json::Value ShellChoiceCodec::write(const std::optional<project::ShellChoice>& c) {
  return c ? shell_choice_value(*c) : json::Value();
}

const json::Record<ViewOverrides>& ViewOverrides::json_record() {
  // hidden has a default but no skip rule, so a present views section keeps its key even with
  // nothing hidden.
  static const auto r = json::record<ViewOverrides>("ViewOverrides", field("hidden", &ViewOverrides::hidden).defaulted());
  return r;
}

const json::Record<AiOverrides>& AiOverrides::json_record() {
  static const auto r = json::record<AiOverrides>(
      "AiOverrides", field("skills", &AiOverrides::skills).defaulted().skip_if_empty(),
      field("mcp", &AiOverrides::mcp).defaulted().skip_if_empty());
  return r;
}

const json::Record<OpenTerminal>& OpenTerminal::json_record() {
  // profile has no default and no skip rule, unlike the two optional texts after it.
  static const auto r = json::record<OpenTerminal>(
      "OpenTerminal", field("profile", &OpenTerminal::profile),
      field("runScriptId", &OpenTerminal::run_script_id).skip_if_empty(),
      field("label", &OpenTerminal::label).skip_if_empty());
  return r;
}

const json::Record<OpenPreview>& OpenPreview::json_record() {
  static const auto r = json::record<OpenPreview>("OpenPreview", field("runScriptId", &OpenPreview::run_script_id),
                                                  field("label", &OpenPreview::label).skip_if_empty());
  return r;
}

const json::Record<OpenOverrides>& OpenOverrides::json_record() {
  // Skips on absent rather than on empty, so "no terminals" (an empty list) and "nothing said
  // about terminals" stay apart over a read and a write.
  static const auto r = json::record<OpenOverrides>(
      "OpenOverrides", field("terminals", &OpenOverrides::terminals).defaulted().skip_if(&absent<std::vector<OpenTerminal>>),
      field("previews", &OpenOverrides::previews).defaulted().skip_if(&absent<std::vector<OpenPreview>>));
  return r;
}

const json::Record<ServiceConfig>& ServiceConfig::json_record() {
  static const auto r = json::record<ServiceConfig>(
      "ServiceConfig", field("modes", &ServiceConfig::modes).defaulted().skip_if_empty(),
      field("environments", &ServiceConfig::environments).defaulted().skip_if_empty());
  return r;
}

const json::Record<ServicesOverrides>& ServicesOverrides::json_record() {
  static const auto r = json::record<ServicesOverrides>(
      "ServicesOverrides", field("enable", &ServicesOverrides::enable).defaulted().skip_if_empty(),
      field("offer", &ServicesOverrides::offer).defaulted().skip_if_empty(),
      field("config", &ServicesOverrides::config).defaulted().skip_if_empty());
  return r;
}

const json::Record<NewProjectTemplates>& NewProjectTemplates::json_record() {
  // Neither field has a skip rule, so both keys are written even when empty. The member is
  // default_id because default is a C++ keyword.
  static const auto r = json::record<NewProjectTemplates>(
      "NewProjectTemplates", field("ids", &NewProjectTemplates::ids).defaulted(),
      field("default", &NewProjectTemplates::default_id).defaulted());
  return r;
}

const json::Record<NewProjectTheme>& NewProjectTheme::json_record() {
  static const auto r = json::record<NewProjectTheme>(
      "NewProjectTheme", field("paletteId", &NewProjectTheme::palette_id).defaulted(),
      field("typographyId", &NewProjectTheme::typography_id).defaulted());
  return r;
}

const json::Record<NewProjectOverrides>& NewProjectOverrides::json_record() {
  // blocks, flows and options are skipped only when absent: an empty blocks list is a stored
  // choice and must survive a save.
  static const auto r = json::record<NewProjectOverrides>(
      "NewProjectOverrides", field("templates", &NewProjectOverrides::templates).defaulted().skip_if_empty(),
      field("theme", &NewProjectOverrides::theme).defaulted().skip_if_empty(),
      field("blocks", &NewProjectOverrides::blocks).defaulted().skip_if(&absent<std::vector<std::string>>),
      field("flows", &NewProjectOverrides::flows).defaulted().skip_if(&absent<std::vector<std::string>>),
      field("options", &NewProjectOverrides::options).defaulted().skip_if(&absent<json::Value>));
  return r;
}

const json::Record<SpaceOverrides>& SpaceOverrides::json_record() {
  // The shell field names its codec because its two JSON forms need the choice made there.
  // graphEnabled is skipped only when absent, so an explicit false is kept.
  static const auto r = json::record<SpaceOverrides>(
      "SpaceOverrides", field("views", &SpaceOverrides::views).defaulted().skip_if_empty(),
      field("defaultAgent", &SpaceOverrides::default_agent).defaulted().skip_if_empty(),
      field<ShellChoiceCodec>("shell", &SpaceOverrides::shell).defaulted().skip_if(&absent<project::ShellChoice>),
      field("agentUi", &SpaceOverrides::agent_ui).defaulted().skip_if(&absent<json::Value>),
      field("look", &SpaceOverrides::look).defaulted().skip_if_empty(),
      field("ai", &SpaceOverrides::ai).defaulted().skip_if(&absent<AiOverrides>),
      field("open", &SpaceOverrides::open).defaulted().skip_if(&absent<OpenOverrides>),
      field("graphEnabled", &SpaceOverrides::graph_enabled).defaulted().skip_if(&absent<bool>),
      field("services", &SpaceOverrides::services).defaulted().skip_if(&absent<ServicesOverrides>),
      field("process", &SpaceOverrides::process).defaulted().skip_if_empty(),
      field("docFormat", &SpaceOverrides::doc_format).defaulted().skip_if_empty(),
      field("family", &SpaceOverrides::family).defaulted().skip_if_empty(),
      field("newProject", &SpaceOverrides::new_project).defaulted().skip_if(&absent<NewProjectOverrides>),
      field("targets", &SpaceOverrides::targets).defaulted().skip_if(&absent<json::Value>));
  return r;
}

Result<SpaceOverrides> overrides_of(const json::Value& holder) {
  const json::Value* o = holder.find("overrides");
  // The pointer test comes first because find gives null for a missing member. Both cases give a
  // record with every setting absent, which is not an error.
  if (!o || o->is_null()) return SpaceOverrides{};
  auto read = json::from_value<SpaceOverrides>(*o);
  if (!read) return fail(read.error().detail());
  return std::move(*read);
}

}  // namespace rez::spaces_resolve
