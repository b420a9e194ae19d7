// The project document and the records it nests.
#include <string>

#include "base/json/record.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

namespace {

// Text needs its own overload because the template below only accepts types that have a
// json_record function. All the overloads must stand before LenientCodec: std::string and the
// variant behind ShellChoice live in namespace std, so argument-dependent lookup from inside the
// template would not find an overload declared later.
json::Value write_lenient(const std::string& s) { return json::Value(s); }
template <class T>
  requires requires { T::json_record(); }
json::Value write_lenient(const T& t) {
  return json::to_value(t);
}
// A shell choice is written in the form it was read: a text, or the map in
// key order.
json::Value write_lenient(const ShellChoice& c) {
  // The two branches mirror take_shell, so a choice that was read as one text does not turn into a
  // map when it is written back. get<1> relies on the variant holding just these two forms; with a
  // third one it would throw here.
  if (const auto* s = std::get_if<std::string>(&c)) return json::Value(*s);
  json::Object o;
  for (const auto& [k, v] : std::get<1>(c)) o.set(k, json::Value(v));
  return json::Value(std::move(o));
}

// A value read as any JSON value, then taken only when `take` accepts it;
// anything unusable (null included) reads as none. Malformed JSON still
// fails: the value is read whole first.
template <class T, bool (*take)(const json::Value&, T&)>
struct LenientCodec {
  // Returns false only when no JSON value could be read from the text. A value that is well formed
  // but unusable still gives true, with `out` empty, so one bad setting does not stop the whole
  // document from being read.
  static bool read(json::TextIn& in, std::optional<T>& out) {
    json::Value v;
    if (!in.value(v)) return false;
    settle(v, out);
    return true;
  }
  // The value is already parsed here, so this overload cannot fail. The ValueIn argument is left
  // unnamed because nothing is reported to it.
  static bool read(json::ValueIn&, const json::Value& v, std::optional<T>& out) {
    settle(v, out);
    return true;
  }
  // None is written as null, which settle reads back as none.
  static json::Value write(const std::optional<T>& o) { return o ? write_lenient(*o) : json::Value(); }

 private:
  static void settle(const json::Value& v, std::optional<T>& out) {
    // Clearing first means that a value already held in `out` does not survive a null or refused
    // input.
    out.reset();
    if (v.is_null()) return;
    // `take` fills a local, not `out`, since it may write before it refuses. take_shell, for
    // example, stores the text "auto" and only then finds it invalid; that half-accepted value is
    // dropped here with `t`.
    T t{};
    if (take(v, t)) out = std::move(t);
  }
};

bool take_look(const json::Value& v, std::string& out) {
  const std::string* s = v.get_string();
  // The pointer is null for anything that is not text, so it has to be tested before the id check
  // dereferences it.
  if (!s || !is_valid_look_id(*s)) return false;
  out = *s;
  return true;
}

// Accepts one shell id as text, or a map from operating system to shell id. `out` may already be
// changed when this returns false, so the caller must use it only on true, as settle does.
bool take_shell(const json::Value& v, ShellChoice& out) {
  if (const std::string* s = v.get_string()) {
    out = *s;
  } else if (const json::Object* o = v.get_object()) {
    std::map<std::string, std::string> m;
    for (const auto& [k, val] : *o) {
      const std::string* s2 = val.get_string();
      // One entry that is not text refuses the whole map: {"linux": "bash", "macos": 3} reads as
      // none and does not keep the linux entry.
      if (!s2) return false;
      m[k] = *s2;
    }
    out = std::move(m);
  } else {
    return false;
  }
  // So far only the JSON shape has been checked. The ids and the operating system names are judged
  // here, for both forms at once.
  return is_valid_shell_choice(out);
}

// A record read from the value; its failure is dropped.
template <class T>
bool take_record(const json::Value& v, T& out) {
  // The record is taken whole or not at all: if any part of it makes from_value fail, the caller
  // gets false, `out` stays as it was, and the error text is lost.
  auto r = json::from_value<T>(v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

using LookCodec = LenientCodec<std::string, &take_look>;
using ShellCodec = LenientCodec<ShellChoice, &take_shell>;
using AgentUiCodec = LenientCodec<AgentUi, &take_record<AgentUi>>;
using ApplicationCodec = LenientCodec<ApplicationMeta, &take_record<ApplicationMeta>>;

// Text or null; the retired terminal profile reads as none.
struct TerminalCodec {
  // Unlike LenientCodec, this passes on the result of the plain optional-text codec, so a value
  // that codec refuses fails the read instead of turning into none.
  static bool read(json::TextIn& in, std::optional<std::string>& out) {
    if (!json::Codec<std::optional<std::string>>::read(in, out)) return false;
    // Runs only after a successful read and matches the exact text. The check is repeated in the
    // overload below, so text input and parsed values must be kept in step.
    if (out && *out == kRetiredTerminalProfile) out.reset();
    return true;
  }
  static bool read(json::ValueIn& in, const json::Value& v, std::optional<std::string>& out) {
    if (!json::Codec<std::optional<std::string>>::read(in, v, out)) return false;
    if (out && *out == kRetiredTerminalProfile) out.reset();
    return true;
  }
  // Writing does no filtering: the retired profile, if set in memory, is written as it is and
  // becomes none at the next read.
  static json::Value write(const std::optional<std::string>& o) { return json::Codec<std::optional<std::string>>::write(o); }
};

// The ranges are spelled out so that the result does not depend on the locale, as std::isalnum
// would. Bytes of 0x80 and above, and so all non-ASCII UTF-8 text, give false.
bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

using json::field;

// Accepts 1 to 39 characters: lowercase ASCII letters, digits and hyphens, with no hyphen in first
// place. "dark-2" passes; "Dark" and "-dark" do not. Doubled or trailing hyphens are allowed, so
// "a--" passes.
bool is_valid_look_id(std::string_view id) {
  if (id.empty() || id.size() > 39) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const bool lower_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A letter or digit is fine at each position. Anything else must be a hyphen at index 1 or
    // later, so for "-a" the loop already ends at i = 0.
    if (!lower_digit && (i == 0 || c != '-')) return false;
  }
  return true;
}

// Accepts 1 to 80 characters, starting with an ASCII letter or digit. "WSL:Ubuntu-22.04" passes;
// "-c" fails on its first character, and "/bin/sh" likewise. Spaces and slashes are refused at
// each position, so a path or a command with arguments is not an id.
bool is_valid_shell_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  // Reading id[0] needs the empty check above. It also keeps out ids that begin with a hyphen,
  // although a hyphen is allowed further on.
  if (!is_ascii_alnum(static_cast<unsigned char>(id[0]))) return false;
  // For an id of one character substr(1) is an empty view, so the loop does not run and the id is
  // accepted.
  for (unsigned char c : id.substr(1)) {
    if (is_ascii_alnum(c)) continue;
    if (c == '+' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_') continue;
    return false;
  }
  return true;
}

// Holds for both forms of the choice, and take_shell uses it as its last step. A map may name just
// some of the systems: {"linux": "bash"} is valid.
bool is_valid_shell_choice(const ShellChoice& c) {
  // "auto" would pass as a shell id, so it is ruled out by name, both as the single text and
  // inside a map. The comparison is exact: "Auto" is still accepted.
  auto ok_id = [](const std::string& s) { return s != "auto" && is_valid_shell_id(s); };
  if (const auto* s = std::get_if<std::string>(&c)) return ok_id(*s);
  const auto& m = std::get<1>(c);
  // The loop below would accept an empty map, as it has no entry to refuse.
  if (m.empty()) return false;
  for (const auto& [os, shell] : m) {
    // The keys are a fixed lowercase set, so "Windows" or "darwin" makes the whole choice invalid.
    if (os != "windows" && os != "linux" && os != "macos") return false;
    if (!ok_id(shell)) return false;
  }
  return true;
}

namespace guards {
// The argument has no name because only its type matters: it picks this overload among the
// json_words functions. The table is built on the first call and lives until the program ends, so
// the returned reference stays good.
const json::Words<Level>& json_words(Level) {
  static const json::Words<Level> w{{"minimal", Level::Minimal}, {"standard", Level::Standard}, {"strict", Level::Strict}};
  return w;
}
}  // namespace guards

// A new enumerator needs a row here as well, or it has no word to be read from or written as.
const json::Words<TaskBackend>& json_words(TaskBackend) {
  static const json::Words<TaskBackend> w{{"internal", TaskBackend::Internal}, {"asana", TaskBackend::Asana}};
  return w;
}

// `b` is used twice: its type selects the table and its value selects the word, so Asana gives
// "asana".
std::string_view task_backend_word(TaskBackend b) { return json_words(b).text(b); }

// As in the other json_record functions here, the description is a local static, built on the
// first call and shared by later ones. The quoted keys are the stored format and may differ from
// the member names (optIn and opt_in), so a member can be renamed freely, but changing a key cuts
// off existing documents.
const json::Record<guards::Settings>& guards::Settings::json_record() {
  using S = guards::Settings;
  static const auto r = json::record<S>("Settings",                                   //
      field("seats", &S::seats).defaulted().skip_if_empty(),                         //
      field("tabs", &S::tabs).defaulted().skip_if_empty(),                           //
      field("off", &S::off).defaulted().skip_if_empty(),                             //
      field("optIn", &S::opt_in).defaulted().skip_if_empty(),                        //
      field("rulesTrusted", &S::rules_trusted).defaulted().skip_if_empty());
  return r;
}

const json::Record<AiBudget>& AiBudget::json_record() {
  using S = AiBudget;
  // Both limits may be absent, and an empty one is left out when written, so a missing limit stays
  // distinct from a limit of zero only as far as the member can hold "empty".
  static const auto r = json::record<S>("AiBudget",                     //
      field("monthlyUsd", &S::monthly_usd).defaulted().skip_if_empty(),  //
      field("perUserDailyUsd", &S::per_user_daily_usd).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectAi>& ProjectAi::json_record() {
  using S = ProjectAi;
  // tenantId is the one key without a default, so it must be present. When mode or agents is
  // absent, its value comes from the function given to default_with. budget has a default but no
  // skip, so it is written even when empty.
  static const auto r = json::record<S>("ProjectAi",               //
      field("tenantId", &S::tenant_id),                             //
      field("mode", &S::mode).default_with(&config_defaults::workers_ai),  //
      field("agents", &S::agents).default_with(&config_defaults::chat_list),  //
      field("budget", &S::budget).defaulted(),                      //
      field("model", &S::model).defaulted().skip_if_empty(),        //
      field("appKey", &S::app_key).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectKg>& ProjectKg::json_record() {
  using S = ProjectKg;
  // An empty object is a valid input. The fields without skip_if_empty (deep, followSubmodules,
  // lsp, includeDirs, onlyDirs) are written even at their default value; the others disappear from
  // the output when empty.
  static const auto r = json::record<S>("ProjectKg",                         //
      field("codeEngine", &S::code_engine).defaulted().skip_if_empty(),       //
      field("deep", &S::deep).defaulted(),                                    //
      field("deepKeyRef", &S::deep_key_ref).defaulted().skip_if_empty(),      //
      field("followSubmodules", &S::follow_submodules).defaulted(),           //
      field("lsp", &S::lsp).defaulted(),                                      //
      field("includeDirs", &S::include_dirs).defaulted(),                     //
      field("onlyDirs", &S::only_dirs).defaulted(),                           //
      field("fileCap", &S::file_cap).defaulted().skip_if_empty(),             //
      field("push", &S::push).defaulted().skip_if_empty());
  return r;
}

const json::Record<CodeRef>& CodeRef::json_record() {
  using S = CodeRef;
  static const auto r = json::record<S>("CodeRef",               //
      field("remote", &S::remote).defaulted().skip_if_empty(),    //
      field("scope", &S::scope).defaulted().skip_if_empty(),      //
      field("branch", &S::branch).defaulted().skip_if_empty(),    //
      field("inside", &S::inside).defaulted().skip_if_empty());
  return r;
}

const json::Record<MemoryAuto>& MemoryAuto::json_record() {
  using S = MemoryAuto;
  // Neither key has a skip rule, so both are written whatever they hold, and {} comes back with
  // both keys filled in.
  static const auto r = json::record<S>("MemoryAuto",  //
      field("recall", &S::recall).defaulted(), field("retain", &S::retain).defaulted());
  return r;
}

const json::Record<SecretFlags>& SecretFlags::json_record() {
  using S = SecretFlags;
  static const auto r = json::record<S>("SecretFlags",  //
      field("password", &S::password).defaulted(), field("passphrase", &S::passphrase).defaulted());
  return r;
}

const json::Record<ServiceChoice>& ServiceChoice::json_record() {
  using S = ServiceChoice;
  // A choice needs its mode; environment may be missing and is left out when empty.
  static const auto r = json::record<S>("ServiceChoice",  //
      field("mode", &S::mode), field("environment", &S::environment).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectBinding>& ProjectBinding::json_record() {
  using S = ProjectBinding;
  // id, mode and boundAt are required. The keys between them are optional.
  static const auto r = json::record<S>("ProjectBinding",                    //
      field("id", &S::id),                                                    //
      field("mode", &S::mode),                                                //
      field("url", &S::url).defaulted().skip_if_empty(),                      //
      field("siteUrl", &S::site_url).defaulted().skip_if_empty(),             //
      field("instanceName", &S::instance_name).defaulted().skip_if_empty(),   //
      field("secretRefs", &S::secret_refs).defaulted().skip_if_empty(),       //
      field("environment", &S::environment).defaulted().skip_if_empty(),      //
      field("projectRef", &S::project_ref).defaulted().skip_if_empty(),       //
      field("boundAt", &S::bound_at));
  return r;
}

const json::Record<DeployTarget>& DeployTarget::json_record() {
  using S = DeployTarget;
  // id, kind and name must be present for a target to be read.
  static const auto r = json::record<S>("DeployTarget",          //
      field("id", &S::id), field("kind", &S::kind), field("name", &S::name),  //
      field("url", &S::url).defaulted().skip_if_empty(),          //
      field("env", &S::env).defaulted().skip_if_empty(),          //
      field("path", &S::path).defaulted().skip_if_empty());
  return r;
}

const json::Record<DeployConfig>& DeployConfig::json_record() {
  using S = DeployConfig;
  // The defaults have an effect: {} reads as a deploy that is enabled, on branch "master", through
  // "github-actions". To turn it off, the document must say "enabled": false. These three are
  // written each time, so a default becomes explicit once the document is saved.
  static const auto r = json::record<S>("DeployConfig",                 //
      field("enabled", &S::enabled).defaults_to(true),                   //
      field("branch", &S::branch).defaults_to("master"),                 //
      field("provider", &S::provider).defaults_to("github-actions"),     //
      field("lastUrl", &S::last_url).defaulted().skip_if_empty(),        //
      field("targets", &S::targets).defaulted().skip_if_empty());
  return r;
}

namespace {
// The names are arrays with static storage because they are passed as template arguments, where a
// string literal is not allowed.
constexpr char kProjectIcon[] = "ProjectIcon";
// The key in an icon object whose value tells which of the three icon types it holds.
constexpr char kKind[] = "kind";
using IconCodec = json::OptionalCodec<ProjectIcon, json::Tagged<kProjectIcon, kKind, LucideIcon, EmojiIcon, ImageIcon>>;
// Given to skip_if, where true means leave the key out. Only archived projects carry the key, and
// this works because the field is also defaulted: a missing key reads back as not archived.
bool not_archived(const bool& a) { return !a; }
}  // namespace

const json::Record<Meta>& Meta::json_record() {
  using S = Meta;
  // Every key after `title` may be absent (or left off the array form).
#define OPT(key, member) field(key, &S::member).defaulted().skip_if_empty()
  // Only id and title are required, and a missing version counts as 1. look, defaultShell, agentUi
  // and application use lenient codecs, so a bad value there reads as none; a field on the
  // standard codec gets no such tolerance. A key added with OPT is absent-friendly and silent when
  // empty, while a plain defaulted() key, such as taskBackend, is written each time.
  static const auto r = json::record<S>("Meta",                             //
      field("id", &S::id),                                                   //
      field("title", &S::title),                                             //
      field("domain", &S::domain).defaulted(),                               //
      OPT("projectType", project_type),                                      //
      field("difficulty", &S::difficulty).defaulted(),                       //
      field("version", &S::version).defaults_to(1),                          //
      OPT("forkedFrom", forked_from),                                        //
      OPT("summary", summary),                                               //
      OPT("repo", repo),                                                     //
      OPT("appDir", app_dir),                                                //
      field("archived", &S::archived).defaulted().skip_if(&not_archived),    //
      OPT("creating", creating),                                             //
      OPT("groupId", group_id),                                              //
      OPT("groupOrder", group_order),                                        //
      field<IconCodec>("icon", &S::icon).defaulted().skip_if_empty(),                                                     //
      OPT("badgeColor", badge_color),                                        //
      field<TerminalCodec>("defaultTerminal", &S::default_terminal).defaulted().skip_if_empty(),  //
      field<ShellCodec>("defaultShell", &S::default_shell).defaulted().skip_if_empty(),           //
      OPT("graphEnabled", graph_enabled),                                    //
      OPT("historyRecord", history_record),                                  //
      field<AgentUiCodec>("agentUi", &S::agent_ui).defaulted().skip_if_empty(),  //
      field<LookCodec>("look", &S::look).defaulted().skip_if_empty(),          //
      OPT("workingDir", working_dir),                                        //
      OPT("codeFolder", code_folder),                                        //
      OPT("centerWidth", center_width),                                      //
      OPT("docsFolder", docs_folder),                                        //
      OPT("scaffold", scaffold),                                             //
      OPT("template", template_ref),                                         //
      OPT("previewUrl", preview_url),                                        //
      field("taskBackend", &S::task_backend).defaulted(),                    //
      OPT("asana", asana),                                                   //
      OPT("prdTemplateId", prd_template_id),                                 //
      OPT("enabledServices", enabled_services),                              //
      OPT("serviceChoices", service_choices),                                //
      OPT("bindings", bindings),                                             //
      OPT("kg", kg),                                                         //
      OPT("guards", guards),                                                 //
      OPT("deploy", deploy),                                                 //
      OPT("ai", ai),                                                         //
      OPT("memoryBank", memory_bank),                                        //
      OPT("memorySync", memory_sync),                                        //
      OPT("memoryAuto", memory_auto),                                        //
      OPT("zevireruProjectId", zevireru_project_id),                         //
      OPT("parentId", parent_id),                                            //
      OPT("plan", plan),                                                     //
      OPT("scope", scope),                                                   //
      OPT("kgWatch", kg_watch),                                              //
      OPT("autoCommit", auto_commit),                                        //
      OPT("componentLibrary", component_library),                            //
      OPT("storiesInSubmodules", stories_in_submodules),                     //
      OPT("docFormat", doc_format),                                          //
      OPT("code", code),                                                     //
      field<ApplicationCodec>("application", &S::application).defaulted().skip_if_empty(),  //
      OPT("targets", targets));
#undef OPT
  return r;
}

const json::Record<MetaOnly>& MetaOnly::json_record() {
  // The wrapper has the form {"meta": {...}}, and the meta key has no default, so input without it
  // fails.
  static const auto r = json::record<MetaOnly>("MetaOnly", field("meta", &MetaOnly::meta));
  return r;
}

namespace {
// Turns the JSON reader's typed error into the plain text error that callers of this namespace
// receive. A good result is moved through unchanged.
template <class T>
Result<T> text_result(Result<T, json::ReadError> r) {
  if (!r) return fail(r.error().text());
  // `r` is this function's own copy, so its content can be moved out. The move must be written
  // out, since *r is an lvalue and would otherwise be copied.
  return std::move(*r);
}
}  // namespace

// Text and an already parsed value go through the same Meta description, so defaults and lenient
// fields behave alike in both.
Result<Meta> read_meta(std::string_view text) { return text_result(json::read<Meta>(text)); }
Result<Meta> meta_from_value(const json::Value& v) { return text_result(json::from_value<Meta>(v)); }
json::Value meta_to_value(const Meta& m) { return json::to_value(m); }
// Both text forms are made from the same value tree as meta_to_value and differ only in layout.
std::string meta_to_compact(const Meta& m) { return json::write(json::to_value(m)); }
std::string meta_to_pretty(const Meta& m) { return json::write_pretty(json::to_value(m)); }

// Reads the wrapped form and hands back just the inner Meta. text_result does not fit here,
// because it would return the MetaOnly wrapper, so the error is converted by hand.
Result<Meta> read_meta_only(std::string_view text) {
  auto r = json::read<MetaOnly>(text);
  if (!r) return fail(r.error().text());
  // Only the member is moved out; the rest of the wrapper ends with the local `r`.
  return std::move(r->meta);
}
// Same as read_meta_only, for input that is already parsed.
Result<Meta> meta_only_from_value(const json::Value& v) {
  auto r = json::from_value<MetaOnly>(v);
  if (!r) return fail(r.error().text());
  return std::move(r->meta);
}

}  // namespace rez::project

// These stand at global scope, after the namespace is closed, and so use full names. Each type
// given a json_record in this source has its line here; a record added above needs one too.
REZ_JSON_RECORD(rez::project::guards::Settings);
REZ_JSON_RECORD(rez::project::AiBudget);
REZ_JSON_RECORD(rez::project::ProjectAi);
REZ_JSON_RECORD(rez::project::ProjectKg);
REZ_JSON_RECORD(rez::project::CodeRef);
REZ_JSON_RECORD(rez::project::MemoryAuto);
REZ_JSON_RECORD(rez::project::SecretFlags);
REZ_JSON_RECORD(rez::project::ServiceChoice);
REZ_JSON_RECORD(rez::project::ProjectBinding);
REZ_JSON_RECORD(rez::project::DeployTarget);
REZ_JSON_RECORD(rez::project::DeployConfig);
REZ_JSON_RECORD(rez::project::Meta);
REZ_JSON_RECORD(rez::project::MetaOnly);
