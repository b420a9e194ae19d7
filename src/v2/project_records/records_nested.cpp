// The small records the project document nests: icon, Asana link, agent
// interface, scaffold, template, plan, narration, application role, targets.
#include <string>

#include "base/json/record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

using json::field;

// Every use needs a local `using S = ...` in scope, because the macro names the member through S.
// OPT("projectGid", project_gid) becomes field("projectGid",
// &S::project_gid).defaulted().skip_if_empty(), so the wire key and the C++ name are free to
// differ.
#define OPT(key, member) field(key, &S::member).defaulted().skip_if_empty()

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid. Building on demand also spares the records that nest one another
// any dependence on static initialization order. The other json_record and json_words functions
// work the same way.
const json::Record<LucideIcon>& LucideIcon::json_record() {
  static const auto r = json::record<LucideIcon>("ProjectIcon::Lucide", field("name", &LucideIcon::name));
  return r;
}
const json::Record<ImageIcon>& ImageIcon::json_record() {
  static const auto r = json::record<ImageIcon>("ProjectIcon::Image", field("src", &ImageIcon::src));
  return r;
}
// The three icon forms share no key: one has `name`, one `src`, one `emoji`. None of these is
// defaulted.
const json::Record<EmojiIcon>& EmojiIcon::json_record() {
  static const auto r = json::record<EmojiIcon>("ProjectIcon::Emoji", field("emoji", &EmojiIcon::emoji));
  return r;
}

// Only the project gid may be absent; a config without workspaceGid does not describe a workspace
// and has no default to fall back on.
const json::Record<AsanaConfig>& AsanaConfig::json_record() {
  using S = AsanaConfig;
  static const auto r = json::record<S>("AsanaConfig", field("workspaceGid", &S::workspace_gid), OPT("projectGid", project_gid));
  return r;
}

// The parameter has no name and its value is not used; its type alone selects the overload. An
// enumerator added to Appearance needs a row here, or it has no word on the wire.
const json::Words<Appearance>& json_words(Appearance) {
  static const json::Words<Appearance> w{
      {"follow", Appearance::Follow}, {"dark", Appearance::Dark}, {"light", Appearance::Light}};
  return w;
}
const json::Words<EditorMode>& json_words(EditorMode) {
  static const json::Words<EditorMode> w{{"default", EditorMode::Default}, {"vim", EditorMode::Vim}};
  return w;
}
// The wire form is the word "on" or "off", not a JSON boolean.
const json::Words<OnOff>& json_words(OnOff) {
  static const json::Words<OnOff> w{{"on", OnOff::On}, {"off", OnOff::Off}};
  return w;
}
// These words contain a '+', so they cannot be derived from the enumerator names and must be
// spelled out in the table.
const json::Words<NewlineKey>& json_words(NewlineKey) {
  static const json::Words<NewlineKey> w{
      {"shift+enter", NewlineKey::ShiftEnter}, {"alt+enter", NewlineKey::AltEnter}, {"ctrl+j", NewlineKey::CtrlJ}};
  return w;
}

// All six keys are optional, so an empty object is a valid AgentUi and one with nothing set writes
// no keys. Unknown keys are refused, which means a misspelling such as "editormode" is an error
// and not a setting that silently has no effect.
const json::Record<AgentUi>& AgentUi::json_record() {
  using S = AgentUi;
  static const auto r = json::record<S>("AgentUi",                                          //
      OPT("appearance", appearance), OPT("editorMode", editor_mode), OPT("copyOnSelect", copy_on_select),  //
      OPT("tips", tips), OPT("notifications", notifications), OPT("newline", newline))
      .deny_unknown();
  return r;
}

// A scaffold must name its scaffolder; the package manager and flags are left out of the output
// when empty.
const json::Record<ScaffoldSpec>& ScaffoldSpec::json_record() {
  using S = ScaffoldSpec;
  static const auto r = json::record<S>("ScaffoldSpec",  //
      field("scaffolder", &S::scaffolder), OPT("packageManager", package_manager), OPT("flags", flags));
  return r;
}

// The member is `namespace_` because `namespace` is a C++ keyword; the wire key has no underscore.
// The first three keys are required, and the four that follow are written only when set.
const json::Record<TemplateRef>& TemplateRef::json_record() {
  using S = TemplateRef;
  static const auto r = json::record<S>("TemplateRef",                                                  //
      field("id", &S::id), field("version", &S::version), field("appliedAt", &S::applied_at),           //
      OPT("sha", sha), OPT("source", source), OPT("repo", repo), OPT("namespace", namespace_));
  return r;
}

// Only `rel` and `id` are required. The other four keys are written only when they hold something,
// so a minimal link is just those two.
const json::Record<Link>& Link::json_record() {
  using S = Link;
  static const auto r = json::record<S>("Link",  //
      field("rel", &S::rel), field("id", &S::id), OPT("projectId", project_id), OPT("kind", kind), OPT("path", path),
      OPT("rev", rev));
  return r;
}

// Neither id is defaulted, so a reference that carries only one of the two is refused.
const json::Record<PlanRef>& PlanRef::json_record() {
  using S = PlanRef;
  static const auto r = json::record<S>("PlanRef", field("planId", &S::plan_id), field("linkId", &S::link_id));
  return r;
}

// The members carry a `_text` suffix because `short` and `long` are C++ keywords; the wire keys
// are the bare words.
const json::Record<Narration>& Narration::json_record() {
  using S = Narration;
  static const auto r = json::record<S>("Narration", OPT("short", short_text), OPT("long", long_text));
  return r;
}

const json::Words<SourceKind>& json_words(SourceKind) {
  static const json::Words<SourceKind> w{{"folder", SourceKind::Folder}, {"github", SourceKind::Github}};
  return w;
}

// `addedAt` is defaulted but has no skip rule: an entry without it can still be read, and the key
// is written back even when it holds the default.
const json::Record<AppSource>& AppSource::json_record() {
  using S = AppSource;
  static const auto r = json::record<S>("AppSource",                                    //
      field("id", &S::id), field("kind", &S::kind), field("path", &S::path),             //
      OPT("fullName", full_name), OPT("label", label), OPT("jobId", job_id),             //
      field("addedAt", &S::added_at).defaulted());
  return r;
}

// "light" applies when the scan object is present but lacks `mode`. When the whole object is
// absent, ApplicationMeta supplies its own default for it, so there are two separate routes to a
// default here.
const json::Record<AppScanSettings>& AppScanSettings::json_record() {
  using S = AppScanSettings;
  static const auto r = json::record<S>("AppScanSettings",  //
      field("mode", &S::mode).defaults_to("light"), field("auto", &S::auto_scan).defaulted());
  return r;
}

namespace {
// Compares against a freshly built value, so this check follows the struct's own initial values
// without listing them here.
bool scan_is_default(const AppScanSettings& s) { return s == AppScanSettings{}; }
// Takes a reference to the member so that it can be handed to skip_if as a plain function pointer.
bool is_false(const bool& b) { return !b; }
}  // namespace

// `enabled` is written even when false, whereas `excluded` is dropped when false. With both false,
// no sources, no memberOf and a default scan, the output holds only `enabled`.
const json::Record<ApplicationMeta>& ApplicationMeta::json_record() {
  using S = ApplicationMeta;
  static const auto r = json::record<S>("ApplicationMeta",                              //
      field("enabled", &S::enabled).defaulted(),                                         //
      OPT("sources", sources),                                                           //
      field("scan", &S::scan).defaulted().skip_if(&scan_is_default),                     //
      OPT("memberOf", member_of),                                                        //
      field("excluded", &S::excluded).defaulted().skip_if(&is_false));
  return r;
}

namespace targets {

namespace {
// A string literal cannot be a template argument, but a named array with static storage can, hence
// this constant for Untagged. The union has no tag on the wire: the forms differ by their required
// key, `script`, `file` or `command`. The two aliases below it wrap the same codec for an optional
// command and for a map from name to command.
constexpr char kCommandRef[] = "CommandRef";
using CommandCodec = json::Untagged<kCommandRef, ScriptRef, FileRef, TypedRef>;
using OptCommandCodec = json::OptionalCodec<CommandRef, CommandCodec>;
using CommandsCodec = json::MapCodec<std::map<std::string, CommandRef>, CommandRef, CommandCodec>;
// A preview with either a command or a url is kept; it is dropped only when both are unset.
bool preview_empty(const Preview& p) { return !p.command && !p.url; }
// A list added to Scan must be tested here too. Otherwise a scan holding only that list would
// count as empty and App would leave it out on writing.
bool scan_empty(const Scan& s) { return s.features.empty() && s.graph.empty() && s.components.empty(); }
}  // namespace

// Refusing unknown keys keeps the untagged forms apart: {"script": "dev", "cwd": "web"} is not
// taken as a script with a stray key, since `cwd` belongs to TypedRef alone.
const json::Record<ScriptRef>& ScriptRef::json_record() {
  static const auto r = json::record<ScriptRef>("ScriptRef", field("script", &ScriptRef::script)).deny_unknown();
  return r;
}
// `entry` is accepted only beside `file`, so {"file": "a.py", "entry": "main"} fits this form and
// neither of the others.
const json::Record<FileRef>& FileRef::json_record() {
  using S = FileRef;
  static const auto r = json::record<S>("FileRef", field("file", &S::file), OPT("entry", entry)).deny_unknown();
  return r;
}
const json::Record<TypedRef>& TypedRef::json_record() {
  using S = TypedRef;
  static const auto r = json::record<S>("TypedRef", field("command", &S::command), OPT("cwd", cwd)).deny_unknown();
  return r;
}

// `command` names its codec explicitly because its value is the untagged union; `url` takes the
// default codec for its type.
const json::Record<Preview>& Preview::json_record() {
  using S = Preview;
  static const auto r = json::record<S>("Preview",                                    //
      field<OptCommandCodec>("command", &S::command).defaulted().skip_if_empty(),      //
      OPT("url", url))
      .deny_unknown();
  return r;
}

const json::Record<Scan>& Scan::json_record() {
  using S = Scan;
  static const auto r =
      json::record<S>("Scan", OPT("features", features), OPT("graph", graph), OPT("components", components))
          .deny_unknown();
  return r;
}

// Only `id` and `folder` are required. `commands` maps a name to one of the three command forms,
// for example {"dev": {"script": "dev"}}. `preview` and `scan` use the emptiness tests above, so
// an app with nothing else set writes just its two required keys.
const json::Record<App>& App::json_record() {
  using S = App;
  static const auto r = json::record<S>("App",                                            //
      field("id", &S::id),                                                                 //
      OPT("label", label),                                                                 //
      field("folder", &S::folder),                                                         //
      OPT("kind", kind),                                                                   //
      field<CommandsCodec>("commands", &S::commands).defaulted().skip_if_empty(),          //
      field("preview", &S::preview).defaulted().skip_if(&preview_empty),                   //
      OPT("deploy", deploy),                                                               //
      field("scan", &S::scan).defaulted().skip_if(&scan_empty))
      .deny_unknown();
  return r;
}

// A file holding only `version` reads as having no apps, and an empty list is still written.
// Unknown keys are refused here and again in App, Preview, Scan and the command forms, so a new
// key must be declared at its own level before files may use it.
const json::Record<TargetsFile>& TargetsFile::json_record() {
  using S = TargetsFile;
  static const auto r = json::record<S>("TargetsFile", field("version", &S::version), field("apps", &S::apps).defaulted())
                            .deny_unknown();
  return r;
}

// Unlike the records of the targets file above, Migrated, Mark and Local do not ask for unknown
// keys to be refused.
const json::Record<Migrated>& Migrated::json_record() {
  using S = Migrated;
  static const auto r = json::record<S>("Migrated", field("at", &S::at), OPT("changes", changes), OPT("kept", kept));
  return r;
}

// A mark is complete or invalid: who, when and how all have to be present.
const json::Record<Mark>& Mark::json_record() {
  using S = Mark;
  static const auto r = json::record<S>("Mark", field("by", &S::by), field("at", &S::at), field("how", &S::how));
  return r;
}

// Every key is optional, so {} is a valid Local and an empty one writes no keys.
const json::Record<Local>& Local::json_record() {
  using S = Local;
  static const auto r = json::record<S>("Local",                                   //
      OPT("current", current), OPT("apps", apps), OPT("marks", marks),              //
      OPT("migrated", migrated), OPT("handWritten", hand_written));
  return r;
}

}  // namespace targets

#undef OPT

}  // namespace rez::project

// These lines stand outside the namespace, so each type is named in full. A record added above
// needs its line here as well; the enums with word tables are not listed.
REZ_JSON_RECORD(rez::project::LucideIcon);
REZ_JSON_RECORD(rez::project::ImageIcon);
REZ_JSON_RECORD(rez::project::EmojiIcon);
REZ_JSON_RECORD(rez::project::AsanaConfig);
REZ_JSON_RECORD(rez::project::AgentUi);
REZ_JSON_RECORD(rez::project::ScaffoldSpec);
REZ_JSON_RECORD(rez::project::TemplateRef);
REZ_JSON_RECORD(rez::project::Link);
REZ_JSON_RECORD(rez::project::PlanRef);
REZ_JSON_RECORD(rez::project::Narration);
REZ_JSON_RECORD(rez::project::AppSource);
REZ_JSON_RECORD(rez::project::AppScanSettings);
REZ_JSON_RECORD(rez::project::ApplicationMeta);
REZ_JSON_RECORD(rez::project::targets::ScriptRef);
REZ_JSON_RECORD(rez::project::targets::FileRef);
REZ_JSON_RECORD(rez::project::targets::TypedRef);
REZ_JSON_RECORD(rez::project::targets::Preview);
REZ_JSON_RECORD(rez::project::targets::Scan);
REZ_JSON_RECORD(rez::project::targets::App);
REZ_JSON_RECORD(rez::project::targets::TargetsFile);
REZ_JSON_RECORD(rez::project::targets::Migrated);
REZ_JSON_RECORD(rez::project::targets::Mark);
REZ_JSON_RECORD(rez::project::targets::Local);
