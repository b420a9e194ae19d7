/*
 * Turns the text of template.json into a checked Manifest and answers questions about the stack it
 * names. parse_manifest drives the reading: the JSON records fill the plain fields, read_forms
 * fills the derived ones, and the checks then run in a fixed order. A check returns nullopt when
 * it has no complaint, otherwise a sentence, and the first sentence becomes the error. Some checks
 * rely on what earlier ones settled. check_theme stands apart, as it drops a bad theme with a
 * warning. The stack functions at the end work on a block of axes, on pairs, or on a filter.
 */
#include "ui/templates/manifest.hpp"

#include <algorithm>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/templates/stack_summary.hpp"

namespace rez::templates {

// ---------------------------------------------------------------- records
const json::Record<ServiceRequirementSpec>& ServiceRequirementSpec::json_record() {
  using R = ServiceRequirementSpec;
  // A function-local static is built once, on the first call, and C++ makes that safe across
  // threads. It lives until the program ends, so returning a reference to it is sound. The other
  // records follow the same pattern.
  static const auto r = json::record<R>("ServiceRequirementSpec", json::field("id", &R::id),
                                        json::field("mode", &R::mode).defaults_to("required"));
  return r;
}
const json::Record<ThemeSpec>& ThemeSpec::json_record() {
  using R = ThemeSpec;
  // The format may be absent, and check_theme then takes it to be css.
  static const auto r = json::record<R>("ThemeSpec", json::field("format", &R::format).skip_if_empty(),
                                        json::field("brandFile", &R::brand_file));
  return r;
}
const json::Record<DocRef>& DocRef::json_record() {
  using R = DocRef;
  static const auto r = json::record<R>("DocRef", json::field("title", &R::title), json::field("path", &R::path));
  return r;
}
const json::Record<AuthSpec>& AuthSpec::json_record() {
  using R = AuthSpec;
  static const auto r = json::record<R>(
      "AuthSpec", json::field("provider", &R::provider), json::field("methods", &R::methods).defaulted(),
      json::field("env", &R::env).defaulted(), json::field("setup", &R::setup).defaulted(),
      json::field("verify", &R::verify).defaulted().skip_if_empty(),
      json::field("recipe", &R::recipe).defaulted().skip_if_empty());
  return r;
}
const json::Record<TemplateAi>& TemplateAi::json_record() {
  using R = TemplateAi;
  static const auto r = json::record<R>("TemplateAi", json::field("mode", &R::mode),
                                        json::field("skills", &R::skills).defaulted(),
                                        json::field("agents", &R::agents).defaulted());
  return r;
}
const json::Record<TokenSpec>& TokenSpec::json_record() {
  using R = TokenSpec;
  static const auto r =
      json::record<R>("TokenSpec", json::field("token", &R::token), json::field("file", &R::file),
                      json::field("field", &R::field), json::field("note", &R::note).defaulted());
  return r;
}
const json::Record<TemplateOption>& TemplateOption::json_record() {
  using R = TemplateOption;
  // `default` is a C++ keyword, so the JSON key and the member name have to differ, here and in
  // the other records with that key.
  static const auto r = json::record<R>(
      "TemplateOption", json::field("id", &R::id), json::field("label", &R::label),
      json::field("description", &R::description).defaulted(), json::field("default", &R::default_on).defaulted(),
      json::field("excludePaths", &R::exclude_paths).defaulted(),
      json::field("wranglerBindingId", &R::wrangler_binding_id).skip_if_empty());
  return r;
}
const json::Record<ChoiceValue>& ChoiceValue::json_record() {
  using R = ChoiceValue;
  static const auto r = json::record<R>("ChoiceValue", json::field("value", &R::value),
                                        json::field("label", &R::label),
                                        json::field("description", &R::description).defaulted(),
                                        json::field("variant", &R::variant).skip_if_empty());
  return r;
}
const json::Record<TemplateChoice>& TemplateChoice::json_record() {
  using R = TemplateChoice;
  // The default is a value's slug, not a position. check_choices makes sure it is one of `values`.
  static const auto r = json::record<R>(
      "TemplateChoice", json::field("id", &R::id), json::field("label", &R::label),
      json::field("description", &R::description).defaulted(), json::field("axis", &R::axis).skip_if_empty(),
      json::field("values", &R::values).defaulted(), json::field("default", &R::default_value));
  return r;
}
const json::Record<KnowledgeSpec>& KnowledgeSpec::json_record() {
  using R = KnowledgeSpec;
  static const auto r = json::record<R>("KnowledgeSpec", json::field("default", &R::default_on).skip_if_empty(),
                                        json::field("available", &R::available).skip_if_empty());
  return r;
}
const json::Record<LocalizedText>& LocalizedText::json_record() {
  using R = LocalizedText;
  static const auto r = json::record<R>("LocalizedText", json::field("label", &R::label).skip_if_empty(),
                                        json::field("summary", &R::summary).skip_if_empty(),
                                        json::field("description", &R::description).skip_if_empty());
  return r;
}
const json::Record<ManifestSource>& ManifestSource::json_record() {
  using R = ManifestSource;
  // `namespace` is a C++ keyword, hence the trailing underscore on the member. The JSON key stays
  // plain.
  static const auto r = json::record<R>("ManifestSource", json::field("namespace", &R::namespace_),
                                        json::field("repo", &R::repo), json::field("sha", &R::sha));
  return r;
}
const json::Record<StackBlock>& StackBlock::json_record() {
  using R = StackBlock;
  // orm, ui, state and forms hold lists, while the other axes hold a single value.
  // StackBlock::values evens this out, so an axis added here also needs a branch there.
  static const auto r = json::record<R>(
      "StackBlock", json::field("$comment", &R::comment).skip_if_empty(),
      json::field("category", &R::category).skip_if_empty(), json::field("framework", &R::framework).skip_if_empty(),
      json::field("router", &R::router).skip_if_empty(), json::field("api", &R::api).skip_if_empty(),
      json::field("orm", &R::orm).skip_if_empty(), json::field("db", &R::db).skip_if_empty(),
      json::field("ui", &R::ui).skip_if_empty(), json::field("state", &R::state).skip_if_empty(),
      json::field("auth", &R::auth).skip_if_empty(), json::field("forms", &R::forms).skip_if_empty());
  return r;
}
const json::Record<StackPair>& StackPair::json_record() {
  using R = StackPair;
  // The record is registered as "StackLayer", which is not the name of the C++ type.
  static const auto r =
      json::record<R>("StackLayer", json::field("layer", &R::layer), json::field("choice", &R::choice));
  return r;
}

namespace {
// Stands in for a missing `stack` or `skills`. read_forms refuses a value of the wrong kind, so
// the default has to be a list for a manifest without these keys to pass.
json::Value empty_list() { return json::Value(json::Array{}); }
std::vector<std::string> rez_list() { return {"rez"}; }
// Answers false for every list, so `surfaces` is written out even when it equals its default.
bool no_skip(const std::vector<std::string>&) { return false; }
}  // namespace

const json::Record<Manifest>& Manifest::json_record() {
  using R = Manifest;
  // `stack` and `skills` are kept here as raw JSON. The fields read_forms derives from them
  // (stack_pairs, stack_block, skill_entries) have no entry, so changing those alone does not
  // change what manifest_value writes.
  static const auto r = json::record<R>(
      "Manifest", json::field("id", &R::id), json::field("label", &R::label), json::field("summary", &R::summary),
      json::field("description", &R::description).skip_if_empty(),
      json::field("version", &R::version).defaults_to("0.1.0"),
      json::field("updatedAt", &R::updated_at).skip_if_empty(), json::field("tags", &R::tags).defaulted(),
      json::field("typeId", &R::type_id).defaults_to("coding"),
      json::field("packageManager", &R::package_manager).skip_if_empty(),
      json::field("requires", &R::requires_).defaulted(),
      json::field("requiredServices", &R::required_services).defaulted(),
      json::field("setup", &R::setup).defaulted(), json::field("previewUrl", &R::preview_url).skip_if_empty(),
      json::field("dev", &R::dev).skip_if_empty(), json::field("layoutPreset", &R::layout_preset).skip_if_empty(),
      json::field("theme", &R::theme).skip_if_empty(), json::field("stack", &R::stack).default_with(&empty_list),
      json::field("skills", &R::skills).default_with(&empty_list), json::field("docs", &R::docs).defaulted(),
      json::field("bindings", &R::bindings).defaulted(), json::field("auth", &R::auth).skip_if_empty(),
      json::field("surfaces", &R::surfaces).default_with(&rez_list).skip_if(&no_skip),
      json::field("kind", &R::kind).defaults_to("web-app"), json::field("ai", &R::ai).skip_if_empty(),
      json::field("tokens", &R::tokens).defaulted(), json::field("options", &R::options).defaulted(),
      json::field("choices", &R::choices).defaulted(), json::field("knowledge", &R::knowledge).skip_if_empty(),
      json::field("zevireru", &R::zevireru).defaulted().skip_if_empty(),
      json::field("i18n", &R::i18n).defaulted().skip_if_empty(),
      json::field("integrity", &R::integrity).defaulted().skip_if_empty(),
      json::field("source", &R::source).skip_if_empty());
  return r;
}

// ---------------------------------------------------------------- helpers
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  // The separator goes before each item but the first, so one item comes out bare and an empty
  // list gives an empty string.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

namespace {

template <std::size_t N>
std::vector<std::string> words(const std::string_view (&v)[N]) {
  // Copies a fixed table into strings so that joined can list its values in an error sentence. The
  // message then follows the table when the table changes.
  return {std::begin(v), std::end(v)};
}
template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&v)[N]) {
  return std::find(std::begin(v), std::end(v), s) != std::end(v);
}

std::size_t scalars(std::string_view s) { return text::char_count(s); }

// "{field} lists {noun} '{item}' twice" for the first repeat.
std::optional<std::string> twice(const std::vector<std::string>& items, std::string_view field, std::string_view noun) {
  std::set<std::string> seen;
  // insert reports false in `second` when the item was already in the set, which makes this the
  // first repeat in list order. Later repeats are not reported.
  for (const auto& i : items)
    if (!seen.insert(i).second) return std::string(field) + " lists " + std::string(noun) + " '" + i + "' twice";
  return std::nullopt;
}

std::string slug_sentence(std::string_view s, std::string_view what) {
  // The wording describes what is_slug accepts, so the two have to change together.
  return "'" + std::string(s) + "' is not a usable " + std::string(what) +
         " (lowercase letters, digits and dashes, 1-64 characters)";
}

// The stack value and the skill entries, from their written forms.
std::optional<std::string> read_forms(Manifest& m) {
  static const std::string kStackSentence =
      "stack is either a list of { layer, choice } pairs or a block of axes (category, framework, router, api, orm, "
      "db, ui, state, auth, forms)";
  // Two written forms are accepted, and each fills its own field: a list goes to stack_pairs, an
  // object to stack_block. Later code asks whether stack_block is set to tell them apart. The
  // entries are appended, so this must run just once on a manifest.
  if (m.stack.is_array()) {
    for (const auto& e : m.stack.as_array()) {
      auto p = json::from_value<StackPair>(e);
      // Any malformed pair gets the general sentence about both forms, whereas a malformed block
      // below keeps the parser's own text, which can be more exact about one axis.
      if (!p) return kStackSentence;
      m.stack_pairs.push_back(std::move(*p));
    }
  } else if (m.stack.is_object()) {
    auto b = json::from_value<StackBlock>(m.stack);
    if (!b) return "stack: " + b.error().text();
    m.stack_block = std::move(*b);
  } else {
    return kStackSentence;
  }
  if (!m.skills.is_array()) return std::string("skills: invalid type, expected a list of skills");
  for (const auto& e : m.skills.as_array()) {
    // A skill is either a bare slug, which is required, or an object with a slug and an `optional`
    // flag. "lint" and {"slug": "lint"} give the same entry.
    if (const auto* s = e.get_string()) {
      m.skill_entries.push_back({*s, false});
      continue;
    }
    const auto* slug = e.find("slug");
    if (!e.is_object() || !slug || !slug->is_string()) return std::string("skills: missing field `slug`");
    const auto* opt = e.find("optional");
    // null counts as absent, so {"slug": "lint", "optional": null} is a required skill. Any other
    // value that is not a boolean is refused.
    if (opt && !opt->is_bool() && !opt->is_null()) return std::string("skills: invalid type, expected a boolean");
    m.skill_entries.push_back({slug->as_string(), opt && opt->is_bool() && opt->as_bool()});
  }
  return std::nullopt;
}

// The words a binding value may use inside ${...}. check_env spells the same list out by hand in
// its error message, so a new word has to be added in both places.
const std::string_view kValuePlaceholders[] = {"url",          "siteUrl", "adminKey",  "deployKey",
                                               "instanceName", "anonKey", "projectRef"};
// Matched anywhere inside a variable name, not as whole names: MY_SERVICE_ROLE_KEY is refused
// because it contains SERVICE_ROLE.
const std::string_view kServerOnly[] = {"SERVICE_ROLE", "SERVICE_KEY", "SECRET_KEY", "JWT_SECRET", "JWT_KEY"};

bool valid_var_name(std::string_view n) {
  // The first character must be a capital letter or '_'. Emptiness is tested first, so reading
  // n[0] is defined.
  if (n.empty() || !((n[0] >= 'A' && n[0] <= 'Z') || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::string> check_env(const std::string& b, const std::string& mode, const BindingEnv& env) {
  const std::string at = "bindings['" + b + "'].env['" + mode + "']";
  // A missing format means env, and the file name then has to agree with it in both directions
  // below.
  std::string format = env.format.value_or("env");
  if (format != "env" && format != "json") return at + ".format is '" + format + "' — the formats are env, json";
  std::string lower = env.file;
  // Lowercases ASCII letters only, so that "Config.JSON" is recognised as a .json file. The
  // messages still quote the name as written.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool is_json = lower.size() >= 5 && lower.ends_with(".json");
  if (format == "json" && !is_json) return at + ": format 'json' needs a file that ends in .json, not '" + env.file + "'";
  if (format == "env" && is_json) return at + ": '" + env.file + "' is a .json file, so its format must be 'json'";
  // Two tests are needed. check_env_path treats a backslash as a separator and lets "a\b" through,
  // while path_flaw refuses backslashes, control characters and a `__proto__` segment.
  if (auto s = check_env_path(env.file)) return at + ".file: " + *s;
  if (auto f = path_flaw(env.file))
    return at + ".file: '" + env.file + "' must be a relative path inside the repo: no " + *f;
  for (const auto& [name, value] : env.vars) {
    if (!valid_var_name(name))
      return at + ".vars: '" + name + "' is not a usable environment variable name — A-Z, 0-9 and '_', never starting with a digit";
    for (auto bad : kServerOnly)
      if (name.find(bad) != std::string::npos)
        return at + ".vars['" + name + "'] is named for a server-only key (" + std::string(bad) +
               "): a binding writes into a client project, and a key that bypasses the backend's access rules never goes there";
    auto names = placeholders(value);
    std::size_t opens = 0;
    // Counts each "${" and compares that with the placeholders that were closed. "${url}/${" has
    // two openings but one name, so it is refused. The nested "${a${url}}" is refused too, as it
    // also gives two openings and one name.
    for (std::size_t p = value.find("${"); p != std::string::npos; p = value.find("${", p + 2)) ++opens;
    if (names.size() != opens)
      return at + ".vars['" + name + "'] has an unterminated '${' — every placeholder is ${name}";
    for (const auto& n : names)
      if (!one_of(n, kValuePlaceholders))
        return at + ".vars['" + name + "'] uses unknown placeholder '${" + n +
               "}' — the vocabulary is ${url} ${siteUrl} ${adminKey} ${deployKey} ${instanceName} ${anonKey} ${projectRef}";
  }
  // An entry here must name one of the variables above, and that variable's value must contain
  // ${adminKey} or ${deployKey}. A variable whose value is just "${url}" therefore cannot be
  // listed.
  std::set<std::string> seen;
  for (const auto& n : env.vault_only) {
    auto it = env.vars.find(n);
    if (it == env.vars.end()) return at + ".vaultOnly names '" + n + "', which is not one of its vars";
    if (it->second.find("${adminKey}") == std::string::npos && it->second.find("${deployKey}") == std::string::npos)
      return at + ".vaultOnly names '" + n +
             "', whose value holds no secret placeholder (${adminKey} ${deployKey}) — only a secret is kept out of the file";
    if (!seen.insert(n).second) return at + ".vaultOnly names '" + n + "' twice";
  }
  return std::nullopt;
}

std::optional<std::string> check_bindings(const Manifest& m) {
  // Ids are checked for shape and for repeats before anything else, since the messages below use
  // the id to say which binding they mean.
  std::set<std::string> ids;
  for (const auto& b : m.bindings) {
    if (!is_slug(b.id)) return slug_sentence(b.id, "binding id");
    if (!ids.insert(b.id).second) return "bindings names '" + b.id + "' twice — one entry per binding";
    const std::string at = "bindings['" + b.id + "']";
    if (b.modes.empty()) return at + " offers no modes — name at least one of local, cloud";
    for (const auto& mode : b.modes)
      if (mode != "local" && mode != "cloud")
        return at + ".modes names unknown mode '" + mode + "' — modes are local, cloud";
    // The default mode is optional, but when given it has to be a mode this binding offers. joined
    // puts the offered ones in the message.
    if (b.default_mode && std::find(b.modes.begin(), b.modes.end(), *b.default_mode) == b.modes.end())
      return at + ".defaultMode is '" + *b.default_mode + "', which is not in its own modes (" + joined(b.modes) + ")";
    if (b.environments.size() >= 5)
      return at + ".environments names " + std::to_string(b.environments.size()) + ", and 4 is the most";
    // The set starts afresh for each binding, so two bindings may use the same environment name.
    std::set<std::string> envs;
    for (const auto& e : b.environments) {
      if (auto s = check_environment_name(e)) return at + ".environments: " + *s;
      if (!envs.insert(e).second) return at + ".environments names '" + e + "' twice";
    }
    for (const auto& [mode, env] : b.env) {
      // Settings for a mode the binding does not offer are refused. The opposite case, an offered
      // mode with no settings, passes.
      if (std::find(b.modes.begin(), b.modes.end(), mode) == b.modes.end())
        return at + ".env has an entry for '" + mode + "', which is not one of its modes (" + joined(b.modes) + ")";
      if (auto s = check_env(b.id, mode, env)) return s;
    }
  }
  return std::nullopt;
}

std::vector<std::string> auth_methods_of(std::string_view provider) {
  // The order matters, because two providers below take a prefix of this list. Put a new method at
  // the end, or adjust the counts 8 and 7 with it.
  std::vector<std::string> all = {"email", "password-reset", "magic-link", "google",   "github",
                                  "microsoft", "apple",      "phone",      "anonymous"};
  if (provider == "supabase" || provider == "firebase") return all;
  // The first 8 entries run from email to phone and leave out anonymous. The 7 used for
  // better-auth stop at apple and leave out phone as well.
  if (provider == "clerk") return {all.begin(), all.begin() + 8};
  if (provider == "better-auth") return {all.begin(), all.begin() + 7};
  if (provider == "convex") return {"email", "password-reset", "google", "github", "apple"};
  if (provider == "microsoft-msal") return {"microsoft"};
  return {};
}

std::optional<std::string> check_auth(const Manifest& m) {
  // The auth block is optional, and a manifest without one passes.
  if (!m.auth) return std::nullopt;
  const AuthSpec& a = *m.auth;
  static const std::string_view kProviders[] = {"supabase", "firebase",       "better-auth", "convex",
                                                "clerk",    "microsoft-msal", "none"};
  if (!one_of(a.provider, kProviders)) return "auth.provider '" + a.provider + "' is not one of " + joined(words(kProviders));
  if (auto s = twice(a.methods, "methods", "auth methods")) return s;
  if (auto s = twice(a.env, "env", "auth keys")) return s;
  for (const auto& k : a.env) {
    // The rule is stricter than valid_var_name: the first character must be a letter, not '_', and
    // the length is at most 64. A pasted secret with lowercase letters or punctuation fails here.
    bool ok = !k.empty() && scalars(k) <= 64 && k[0] >= 'A' && k[0] <= 'Z' &&
              std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!ok)
      return "auth.env '" + k +
             "' is not a key's name (upper case letters, digits and '_'): a template names its keys and never carries a value";
  }
  if (std::any_of(a.setup.begin(), a.setup.end(), [](const std::string& l) { return l.empty(); }) ||
      (a.verify && a.verify->empty()))
    return std::string("auth.setup lines and auth.verify are not empty");
  if (a.setup.size() > 24 || a.env.size() > 24) return std::string("auth names at most 24 keys and 24 setup lines");
  // 'none' is settled before the method rules, because those demand at least one method. It also
  // returns before the Supabase test, so a template bound to Supabase may still declare that it
  // has no sign-in.
  if (a.provider == "none") {
    if (!a.methods.empty() || !a.env.empty()) return std::string("auth.provider 'none' has no methods and no keys");
    return std::nullopt;
  }
  // From here the provider is a known one other than 'none', so this list has entries. A provider
  // added to kProviders also needs a branch in auth_methods_of, or each of its methods would be
  // refused.
  auto offered = auth_methods_of(a.provider);
  if (a.methods.empty()) return "auth names no method (one of " + joined(offered) + ")";
  for (const auto& method : a.methods)
    if (std::find(offered.begin(), offered.end(), method) == offered.end())
      return "auth: '" + a.provider + "' does not offer '" + method + "' here (it offers " + joined(offered) + ")";
  if (a.recipe && !is_slug(*a.recipe)) return "auth.recipe: " + slug_sentence(*a.recipe, "option id");
  // Found by the binding's id, so the rule applies to a binding whose id is exactly "supabase".
  bool supabase = std::any_of(m.bindings.begin(), m.bindings.end(), [](const BindingSpec& b) { return b.id == "supabase"; });
  if (supabase && a.provider != "supabase")
    return "this template is bound to Supabase, so it signs in with Supabase's auth, not '" + a.provider +
           "' (a template runs one sign-in)";
  return std::nullopt;
}

std::optional<std::string> check_options(const Manifest& m) {
  std::set<std::string> ids;
  for (const auto& o : m.options) {
    if (!is_slug(o.id)) return slug_sentence(o.id, "option id");
    if (!ids.insert(o.id).second) return "options names '" + o.id + "' twice — one entry per option";
    // Trimmed first, so a label of spaces alone counts as missing.
    if (text::trim(o.label).empty()) return "options['" + o.id + "'] has no label";
    if (o.exclude_paths.empty())
      return "options['" + o.id + "'] names no excludePaths — an option with nothing to include or exclude does nothing";
    // The paths pass the same two tests as a binding's env file, so they are relative and use
    // forward slashes. As check_env_path refuses empty segments, a folder has to be written
    // without a trailing slash: "src/admin", not "src/admin/".
    for (const auto& p : o.exclude_paths) {
      if (auto s = check_env_path(p)) return "options['" + o.id + "'].excludePaths: " + *s;
      if (auto f = path_flaw(p))
        return "options['" + o.id + "'].excludePaths: '" + p + "' must be a relative path inside the repo: no " + *f;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_choices(const Manifest& m) {
  // Repeated ids are looked for across the whole list first, so that each later message, which
  // names a choice by id, points to a single choice.
  std::vector<std::string> ids;
  for (const auto& c : m.choices) ids.push_back(c.id);
  if (auto s = twice(ids, "choices", "choice")) return s;
  for (const auto& c : m.choices) {
    const std::string at = "choices['" + c.id + "']";
    if (!is_slug(c.id)) return "choices: " + slug_sentence(c.id, "option id");
    // Options and choices both stay clear of these ids. For options the test is in check_manifest,
    // not in check_options.
    if (one_of(c.id, kWizardIds)) return at + " uses an id the wizards own (ai, planning-workflow, knowledge)";
    if (c.label.empty()) return at + " has no label";
    // An option and a choice may not share an id either.
    if (std::any_of(m.options.begin(), m.options.end(), [&](const TemplateOption& o) { return o.id == c.id; }))
      return at + " is also a boolean option's id";
    if (c.values.size() < 2) return at + " needs at least two values, got " + std::to_string(c.values.size());
    // Collected while looping, because the tests for repeats, the default and the stack need the
    // full lists. Variants are gathered only from the values that have one.
    std::vector<std::string> values, variants;
    for (const auto& v : c.values) {
      if (!is_slug(v.value)) return at + ".values: " + slug_sentence(v.value, "option id");
      if (v.label.empty()) return at + ".values['" + v.value + "'] has no label";
      if (v.variant && !is_slug(*v.variant))
        return at + ".values['" + v.value + "'].variant: " + slug_sentence(*v.variant, "option id");
      values.push_back(v.value);
      if (v.variant) variants.push_back(*v.variant);
    }
    if (auto s = twice(values, at, "value")) return s;
    if (auto s = twice(variants, at, "variant")) return s;
    if (!is_slug(c.default_value)) return at + ".default: " + slug_sentence(c.default_value, "option id");
    // With the earlier count test this means that a choice offers at least two values and starts
    // on one of them.
    if (std::find(values.begin(), values.end(), c.default_value) == values.end())
      return at + ": the default '" + c.default_value + "' is not one of its values (" + joined(values) + ")";
    if (c.axis && !one_of(*c.axis, kChoiceAxes))
      return at + ".axis '" + *c.axis + "' is not one of " + joined(words(kChoiceAxes));
    // A choice tied to an axis must agree with a stack written as a block. A stack written as
    // pairs is not compared, and neither is an axis the block leaves out.
    if (c.axis && m.stack_block) {
      auto listed = m.stack_block->values(*c.axis);
      if (!listed.empty()) {
        // Compares the two as sets. Equal sizes and every value found are enough, because `values`
        // was shown above to have no repeats. An axis with a single value has size 1 and can't
        // match a choice, which has at least two.
        bool same = listed.size() == values.size() &&
                    std::all_of(values.begin(), values.end(), [&](const std::string& v) {
                      return std::find(listed.begin(), listed.end(), v) != listed.end();
                    });
        if (!same)
          return "stack." + *c.axis + " lists " + joined(listed) + " but the choice '" + c.id + "' offers " + joined(values);
        // Order counts only for the first entry: with orm listed as drizzle, prisma, the choice
        // may give its values in either order but has to default to drizzle.
        if (listed.front() != c.default_value)
          return "stack." + *c.axis + " lists '" + listed.front() + "' first (the default) but the choice '" + c.id +
                 "' defaults to '" + c.default_value + "'";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_stack_block(const StackBlock& b) {
  for (auto axis : kStackAxes) {
    // Picks the list axes. An axis with a single value gives nullptr and is passed over, since it
    // can be neither an empty list nor hold a repeat. A new list axis needs its own line here to
    // be checked.
    const std::optional<std::vector<std::string>>* list = axis == "orm"     ? &b.orm
                                                        : axis == "ui"    ? &b.ui
                                                        : axis == "state" ? &b.state
                                                        : axis == "forms" ? &b.forms
                                                                          : nullptr;
    // Two things are tested: whether the axis is a list at all, and whether the manifest sets it.
    // An axis left out is fine, but one written as [] is refused.
    if (!list || !*list) continue;
    if ((*list)->empty()) return "stack." + std::string(axis) + " is an empty list: leave the axis out, or name at least one value";
    std::set<std::string> seen;
    for (const auto& v : **list)
      if (!seen.insert(v).second) return "stack." + std::string(axis) + " lists '" + v + "' twice";
  }
  return std::nullopt;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at`, at least one (exactly `n` when n > 0); moves `at` past them.
bool digits(std::string_view s, std::size_t& at, std::size_t n = 0) {
  // Remembers the start so that the count can be taken at the end. With n = 4, "20261" stops after
  // 2026 and returns true with `at` on the last 1, so the caller must test what follows.
  std::size_t from = at;
  while (at < s.size() && digit(s[at]) && (n == 0 || at - from < n)) ++at;
  return n == 0 ? at > from : at - from == n;
}

// 1.2.0, then optionally "-" or "+" and [0-9A-Za-z.+-]+.
bool version_ok(std::string_view v) {
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (!digits(v, at)) return false;
    // The `at++` steps over the dot in the same expression. After the third number no dot is asked
    // for, so "1.2.0" ends the loop with `at` at the end of the text.
    if (part < 2 && (at >= v.size() || v[at++] != '.')) return false;
  }
  if (at == v.size()) return true;
  if (v[at] != '-' && v[at] != '+') return false;
  // A sign must be followed by something: "1.2.0-beta" passes and "1.2.0-" does not.
  if (++at == v.size()) return false;
  for (; at < v.size(); ++at) {
    char c = v[at];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) return false;
  }
  return true;
}

// 2026-10-06, optionally followed by "T" and [0-9:.+Z-]+.
bool date_ok(std::string_view d) {
  std::size_t at = 0;
  // The bounds test comes before each read of d[at], and && and || stop at the first failure, so a
  // short text such as "2026-1" is refused without reading past its end.
  if (!digits(d, at, 4) || at >= d.size() || d[at++] != '-' || !digits(d, at, 2) || at >= d.size() ||
      d[at++] != '-' || !digits(d, at, 2))
    return false;
  if (at == d.size()) return true;
  if (d[at++] != 'T' || at == d.size()) return false;
  for (; at < d.size(); ++at) {
    char c = d[at];
    if (!(digit(c) || c == ':' || c == '.' || c == '+' || c == 'Z' || c == '-')) return false;
  }
  return true;
}

bool windows_absolute(std::string_view p) {
  // Covers a drive letter, as in "C:\x" or "c:x", and a path that starts with two backslashes. The
  // cast is needed because isalpha is undefined for negative char values.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
  return p.starts_with("\\\\");
}

}  // namespace

// ---------------------------------------------------------------- rules
bool is_slug(std::string_view s) {
  // All accepted characters are ASCII, so the byte length equals the character count. The first
  // one must be a letter or digit: "a-b" and "3d" pass, "-a" does not.
  if (s.empty() || s.size() > 64) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return ok(c) || c == '-'; });
}

std::optional<std::string> check_template_id(std::string_view id) {
  if (is_slug(id)) return std::nullopt;
  return slug_sentence(id, "template id");
}
std::optional<std::string> check_option_id(std::string_view id) {
  if (is_slug(id)) return std::nullopt;
  return slug_sentence(id, "option id");
}
std::optional<std::string> check_environment_name(std::string_view n) {
  // Narrower than a slug: it must start with a letter, and 16 characters is the limit. "3d" is a
  // slug but not an environment name.
  bool ok = !n.empty() && n.size() <= 16 && n[0] >= 'a' && n[0] <= 'z' &&
            std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (ok) return std::nullopt;
  return "'" + std::string(n) +
         "' is not an environment name (a lowercase letter, then lowercase letters, digits or '-', 16 characters at most)";
}

std::optional<std::string> check_env_path(std::string_view p) {
  // Emptiness is tested first, as front() on an empty view is undefined.
  bool bad = p.empty() || windows_absolute(p) || p.front() == '/' || p.front() == '\\';
  if (!bad) {
    std::size_t start = 0;
    while (true) {
      // Splits on both kinds of slash, so "a\..\b" is caught like "a/../b". For "a//b" the second
      // segment is empty, and for "a/" the last one is, so both are refused.
      std::size_t end = p.find_first_of("/\\", start);
      std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Whole segments are compared, so ".github" and "..notes" are still allowed.
      if (seg.empty() || seg == "." || seg == ".." || seg == ".git") {
        bad = true;
        break;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (!bad) return std::nullopt;
  return "'" + std::string(p) +
         "' is not a usable env file path: it must be relative to the repository, with no '..' segment, no leading '/', "
         "no empty segment and no '.git' segment";
}

std::optional<std::string> path_flaw(std::string_view p) {
  // Returns a bare noun, not a sentence, because the callers put "no " in front of it. This test
  // comes first so that "C:\x" is reported as a drive letter and not as a backslash.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return std::string("drive letter");
  if (p.find('\\') != std::string_view::npos) return std::string("backslash");
  for (std::size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f) return std::string("control character");
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(p[i + 1]) >= 0x80)
      return std::string("control character");
  }
  // Splitting on '/' is enough at this point, since a path with a backslash has already returned.
  std::size_t start = 0;
  while (true) {
    std::size_t end = p.find('/', start);
    if (p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "__proto__")
      return std::string("'__proto__' segment");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> check_repo_path(std::string_view label, std::string_view path) {
  const std::string head = std::string(label) + ": '" + std::string(path) + "' must be a relative path inside the repo: ";
  // The sentence check_env_path returns is thrown away, as it speaks of an env file. Only whether
  // it complained is used, and the text here lists the rules for any repository path.
  if (check_env_path(path)) return head + "no leading '/', no '..', '.', '.git' or empty segment, no backslash";
  if (auto f = path_flaw(path)) return head + "no " + *f;
  return std::nullopt;
}

std::vector<std::string> placeholders(std::string_view v) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = v.find("${", at);
    if (open == std::string_view::npos) break;
    // The nearest '}' closes the placeholder, so "${url}/${siteUrl}" gives url and siteUrl, and
    // "${}" gives an empty name. An opening that is not closed ends the scan without an error.
    // check_env notices it by counting openings.
    std::size_t close = v.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.emplace_back(v.substr(open + 2, close - open - 2));
    at = close + 1;
  }
  return out;
}

std::optional<std::string> check_manifest(const Manifest& m) {
  // Expects read_forms to have run, since skill_entries and stack_block come from there. The shape
  // of binding ids and the auth and option rules are not covered, because parse_manifest runs
  // those checks itself.
  if (m.label.empty()) return std::string("label must not be empty");
  if (m.summary.empty()) return std::string("summary must not be empty");
  if (!version_ok(m.version)) return "version '" + m.version + "' must look like 1.2.0";
  if (m.updated_at && !date_ok(*m.updated_at))
    return "updatedAt '" + *m.updated_at + "' must be an ISO date, e.g. 2026-10-06";
  if (m.package_manager && !one_of(*m.package_manager, kPackageManagers))
    return "packageManager '" + *m.package_manager + "' is not one of " + joined(words(kPackageManagers)) +
           ": leave it out for a project with no install step";
  if (m.surfaces.empty()) return "surfaces must name at least one of " + joined(words(kSurfaces));
  if (auto s = twice(m.surfaces, "surfaces", "surface")) return s;
  // Holds the required and the optional slugs alike. It serves the search for repeats and, further
  // down, the test that ai.skills names nothing else.
  std::vector<std::string> slugs;
  for (const auto& s : m.skill_entries) {
    if (!is_slug(s.slug)) return "skills: " + slug_sentence(s.slug, "skill slug");
    slugs.push_back(s.slug);
  }
  if (auto s = twice(slugs, "skills", "skill")) return s;
  for (const auto& d : m.docs) {
    if (d.title.empty()) return "docs['" + d.path + "'] has no title";
    if (auto s = check_repo_path("docs.path", d.path)) return s;
  }
  for (const auto& t : m.tokens) {
    if (t.token.empty() || t.field.empty()) return "tokens['" + t.file + "'] needs a token and a field";
    if (auto s = check_repo_path("tokens.file", t.file)) return s;
  }
  for (const auto& b : m.bindings)
    if (b.label.empty()) return "bindings['" + b.id + "'] has no label";
  if (m.ai) {
    if (m.ai->mode.empty()) return std::string("ai.mode must not be empty");
    for (const auto& s : m.ai->skills)
      if (std::find(slugs.begin(), slugs.end(), s) == slugs.end())
        return "ai.skills: '" + s + "' is not in this template's skills";
  }
  for (const auto& o : m.options)
    if (one_of(o.id, kWizardIds)) return "options['" + o.id + "'] uses an id the wizards own (ai, planning-workflow, knowledge)";
  if (m.source) {
    const std::string& sha = m.source->sha;
    // Only lowercase hex is accepted, and all 40 characters are needed, so an abbreviated or
    // uppercase commit id is refused.
    bool hex = sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
    if (m.source->namespace_.empty() || m.source->repo.empty() || !hex)
      return std::string("source needs a namespace, a repo and a full 40-character commit SHA");
  }
  for (const auto& [key, v] : m.zevireru) {
    const auto* layout = v.find("layout");
    if (!v.is_object() || (layout && !layout->is_string()))
      return "zevireru['" + key + "'] must be an object whose layout, if any, is a string";
  }
  // Must come before check_choices, which compares choices with the block: repeated or empty axis
  // lists are then reported as stack errors and not as a mismatch with a choice.
  if (m.stack_block)
    if (auto s = check_stack_block(*m.stack_block)) return s;
  return check_choices(m);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto read = json::read<Manifest>(text);
  if (!read) return std::unexpected(Error{"template.json: " + read.error().text()});
  Manifest m = std::move(*read);
  // Has to come before the checks. Without it skill_entries would be empty, and each name in
  // ai.skills would be refused as unknown.
  if (auto s = read_forms(m)) return std::unexpected(Error{"template.json: " + *s});
  if (auto s = check_template_id(m.id)) return std::unexpected(Error{*s});
  // The record fills a missing mode with "required", so what fails here was written out
  // explicitly.
  for (const auto& r : m.required_services)
    if (r.mode != "required" && r.mode != "optional")
      return std::unexpected(Error{"requiredServices['" + r.id + "'].mode must be 'required' or 'optional', got '" + r.mode + "'"});
  // Bindings come before auth because check_auth looks through them for Supabase, and options come
  // before check_manifest because choices are compared with option ids.
  if (auto s = check_bindings(m)) return std::unexpected(Error{*s});
  if (auto s = check_auth(m)) return std::unexpected(Error{*s});
  if (auto s = check_options(m)) return std::unexpected(Error{*s});
  // Only unknown names are caught here. An empty list and repeats are left to check_manifest.
  for (const auto& s : m.surfaces)
    if (!one_of(s, kSurfaces))
      return std::unexpected(Error{"surfaces names unknown surface '" + s + "' — known surfaces are " + joined(words(kSurfaces))});
  if (!one_of(m.kind, kKinds)) return std::unexpected(Error{"kind must be one of " + joined(words(kKinds)) + " — got '" + m.kind + "'"});
  if (auto s = check_manifest(m)) return std::unexpected(Error{*s});
  return m;
}

void check_theme(Manifest& m, std::string_view label, std::vector<std::string>& warnings) {
  // The theme is the one part that may be wrong without losing the template. parse_manifest does
  // not call this, so its caller has to if a bad theme is to be removed.
  if (!m.theme) return;
  const std::string& f = m.theme->brand_file;
  std::optional<std::string> problem;
  bool bad = f.empty() || windows_absolute(f) || f.front() == '/' || f.front() == '\\';
  // Only '/' splits here. A backslash, a "." or a ".git" segment gets through this loop and is
  // caught by check_repo_path below, with its own wording.
  for (std::size_t start = 0; !bad;) {
    std::size_t end = f.find('/', start);
    std::string_view seg = std::string_view(f).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "..") bad = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string format = m.theme->format.value_or("css");
  if (bad)
    problem = "'" + f +
              "' is not a usable theme.brandFile: it must be a relative path inside the repo, with no '..' segment, no "
              "leading '/' and no empty segment";
  else if (auto s = check_repo_path("theme.brandFile", f))
    problem = "'" + f + "' is not a usable theme.brandFile (" + *s + ")";
  else if (format != "css" && format != "dart")
    problem = "'" + format + "' is not a theme.format: it is one of css, dart";
  else if (format == "dart" && !f.ends_with(".dart"))
    problem = "theme.format is dart but theme.brandFile '" + f + "' is not a .dart file";
  if (!problem) return;
  // The warning is added before the reset, because `f` refers into the theme and must not be read
  // once that is gone.
  warnings.push_back(std::string(label) + ": " + *problem);
  m.theme.reset();
}

json::Value manifest_value(const Manifest& m) { return json::to_value(m); }

// ---------------------------------------------------------------- the stack
std::vector<std::string> StackBlock::values(std::string_view axis) const {
  // Gives each axis the same shape: a single value becomes a list of one, and an unset axis an
  // empty list. An unknown axis name is empty too, so callers cannot tell it from an unset one.
  auto one = [](const std::optional<std::string>& v) { return v ? std::vector<std::string>{*v} : std::vector<std::string>{}; };
  auto many = [](const std::optional<std::vector<std::string>>& v) { return v ? *v : std::vector<std::string>{}; };
  if (axis == "category") return one(category);
  if (axis == "framework") return one(framework);
  if (axis == "router") return one(router);
  if (axis == "api") return one(api);
  if (axis == "db") return one(db);
  if (axis == "auth") return one(auth);
  if (axis == "orm") return many(orm);
  if (axis == "ui") return many(ui);
  if (axis == "state") return many(state);
  if (axis == "forms") return many(forms);
  return {};
}

std::optional<std::vector<std::string>> axis_values(std::string_view axis) {
  using V = std::vector<std::string>;
  // The values a stack filter may ask for. An unknown axis gives nullopt and not an empty list,
  // which is how read_stack_filter tells a wrong key from a wrong value. In this code a manifest's
  // own stack is not held to these lists.
  if (axis == "category") return V{"website", "app"};
  if (axis == "framework") return V{"react-vite", "tanstack-start", "astro", "vinext", "tauri-react", "flutter", "none"};
  if (axis == "router")
    return V{"react-router", "tanstack-router", "astro-pages", "next-app-router", "void-routes", "none"};
  if (axis == "api")
    return V{"hono", "hono-openapi", "server-fns", "graphql", "connect", "convex", "void", "aspnet", "astro-actions",
             "route-handlers", "none"};
  if (axis == "orm") return V{"drizzle", "prisma"};
  if (axis == "db") return V{"d1", "postgres", "convex", "none"};
  if (axis == "ui") return V{"rez-components", "mui", "antd", "mantine", "tailwind", "plain-css"};
  if (axis == "state") return V{"tanstack-query", "zustand", "tanstack-store", "tanstack-db", "convex"};
  if (axis == "auth") return V{"better-auth", "convex-auth", "none"};
  if (axis == "forms") return V{"tanstack-form", "react-hook-form"};
  return std::nullopt;
}

StackBlock derive_stack_block(const Manifest& m) {
  // A block written in the manifest wins unchanged. Only a stack given as pairs goes through
  // stack_summary, together with the template's kind.
  if (m.stack_block) return *m.stack_block;
  TemplateStack t;
  for (const auto& p : m.stack_pairs) t.layers.push_back({p.layer, p.choice});
  t.kind = m.kind;
  auto s = stack_summary(t);
  StackBlock b;
  if (!s.category.empty()) b.category = s.category;
  b.framework = s.framework;
  b.router = s.router;
  b.api = s.api;
  if (s.orm) b.orm = std::vector<std::string>{*s.orm};
  b.db = s.db;
  if (!s.ui.empty()) b.ui = s.ui;
  if (s.state) b.state = std::vector<std::string>{*s.state};
  // The block has room for one auth value, so only the first is kept. An empty result leaves the
  // axis unset, since front() needs at least one entry.
  if (!s.auth.empty()) b.auth = s.auth.front();
  if (!s.forms.empty()) b.forms = s.forms;
  return b;
}

std::vector<StackPair> stack_pairs_of(const Manifest& m) {
  // The reverse of derive_stack_block: pairs are returned as written, and a block is spread into
  // one pair per value. orm with drizzle and prisma becomes {orm, drizzle} and {orm, prisma}, in
  // the order of kStackAxes.
  if (!m.stack_block) return m.stack_pairs;
  std::vector<StackPair> out;
  for (auto axis : kStackAxes)
    for (auto& v : m.stack_block->values(axis)) out.push_back({std::string(axis), std::move(v)});
  return out;
}

bool matches_stack_filter(const StackBlock& block, const StackFilter& filter) {
  for (const auto& [axis, wanted] : filter) {
    // An axis with nothing wanted is ignored, so an empty filter matches every block.
    if (wanted.empty()) continue;
    auto have = block.values(axis);
    // One shared value is enough within an axis, but each axis in the filter has to hit. Asking
    // for orm drizzle or prisma and db d1 needs one of the two and d1. A block that leaves a
    // wanted axis unset does not match.
    bool hit = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(have.begin(), have.end(), w) != have.end();
    });
    if (!hit) return false;
  }
  return true;
}

Result<StackFilter> read_stack_filter(const std::vector<std::pair<std::string, std::string>>& pairs) {
  StackFilter f;
  for (const auto& [key, value] : pairs) {
    // These two keys may stand among the pairs but are not axes, so they are passed over and not
    // refused as unknown.
    if (key == "surface" || key == "refresh") continue;
    auto allowed = axis_values(key);
    if (!allowed) return std::unexpected(Error{"'" + key + "' is not a stack axis (" + joined(words(kStackAxes)) + ")"});
    // Looked up by key, so an axis given twice collects its values in one list: orm=drizzle and
    // orm=prisma act like orm=drizzle,prisma.
    auto& list = f[key];
    std::size_t start = 0;
    while (true) {
      std::size_t end = value.find(',', start);
      // For "drizzle,prisma" the comma is at 7: the first piece is 0 to 6 and the next starts at
      // 8. An empty piece, from "orm=" or a trailing comma, is not in the vocabulary and is
      // refused, so each list in the result has at least one value.
      std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (std::find(allowed->begin(), allowed->end(), piece) == allowed->end())
        return std::unexpected(Error{key + ": '" + piece + "' is not a value of this axis (" + joined(*allowed) + ")"});
      if (std::find(list.begin(), list.end(), piece) == list.end()) list.push_back(piece);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return f;
}

}  // namespace rez::templates

// These lines stand outside the namespace, so each type is named in full. Each json_record()
// defined above has its line here.
REZ_JSON_RECORD(rez::templates::ServiceRequirementSpec);
REZ_JSON_RECORD(rez::templates::ThemeSpec);
REZ_JSON_RECORD(rez::templates::DocRef);
REZ_JSON_RECORD(rez::templates::AuthSpec);
REZ_JSON_RECORD(rez::templates::TemplateAi);
REZ_JSON_RECORD(rez::templates::TokenSpec);
REZ_JSON_RECORD(rez::templates::TemplateOption);
REZ_JSON_RECORD(rez::templates::ChoiceValue);
REZ_JSON_RECORD(rez::templates::TemplateChoice);
REZ_JSON_RECORD(rez::templates::KnowledgeSpec);
REZ_JSON_RECORD(rez::templates::LocalizedText);
REZ_JSON_RECORD(rez::templates::ManifestSource);
REZ_JSON_RECORD(rez::templates::StackBlock);
REZ_JSON_RECORD(rez::templates::StackPair);
REZ_JSON_RECORD(rez::templates::Manifest);
