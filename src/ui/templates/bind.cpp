/*
 * Turns a person's answers about a template's backends into lines of the project's env file,
 * entries in the vault and a record of each binding. apply_bindings first checks all answers, then
 * takes the specs one by one: it drops what an earlier mode left, fills the variable templates,
 * writes the file, stores the secrets and clears stale vault entries. Env files are read whole,
 * changed in memory and written back whole, either as a JSON object or as NAME=value lines. The
 * hosted Supabase step works through callbacks that set_mcp_data_plane has to install beforehand.
 */
#include "ui/templates/bind.hpp"
#include "ui/templates/tokens.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/mcp/mcp.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "repo/targets_file/file.hpp"
#include "secrets/vault/local_file.hpp"
#include "ui/templates/manifest.hpp"

namespace rez::templates {

namespace fs = std::filesystem;

namespace {

std::string joined_or(const std::vector<std::string>& v, std::string_view none) {
  return v.empty() ? std::string(none) : text::join(v, ", ");
}

// The length limit is inclusive and an empty name fails. With first_letter false a leading digit
// or '-' is allowed, so "3d-shop" passes then and fails when first_letter is true.
bool is_lower_name(std::string_view v, std::size_t most, bool first_letter) {
  if (v.empty() || v.size() > most) return false;
  if (first_letter && !(v.front() >= 'a' && v.front() <= 'z')) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Returns the complaint, or nothing when the address is acceptable; the other check_ functions
// here follow the same convention. The scheme has to be in lower case.
std::optional<std::string> check_http_url(const std::string& label, const std::string& v) {
  std::string_view rest = v;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return label + " '" + v + "' must be an http(s) URL";
  // The host ends at the first '/', '?' or '#'; when none is there, find_first_of gives npos and
  // substr takes the rest.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.front() == ':' || host.find_first_of(" \t\r\n") != std::string_view::npos)
    return label + " '" + v + "' must be an http(s) URL";
  return std::nullopt;
}

// Whether a key is a secret (service-role) key and not a publishable one.
bool is_secret_key(std::string_view key) {
  if (key.starts_with("sb_secret_")) return true;
  // A JWT whose payload names the service role.
  return key.starts_with("eyJ") && key.find('.') != std::string_view::npos && key.size() > 40 &&
         key.find("c2VydmljZV9yb2xl") != std::string_view::npos;  // "service_role" in base64
}

// ---------------------------------------------------------------- env files
std::optional<std::string> check_var_name(std::string_view n) {
  // The first character is tested apart because digits are allowed from the second one on. Lower
  // case is refused throughout, so "Api_KEY" fails at its 'p'.
  bool ok = !n.empty() && ((n.front() >= 'A' && n.front() <= 'Z') || n.front() == '_');
  for (char c : n) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (ok) return std::nullopt;
  return "'" + std::string(n) + "' is not a usable environment variable name — A-Z, 0-9 and '_', never starting with a digit";
}

// The '=' must follow the name directly, so "API" does not match "API_URL=x". A commented line
// does not match either, because its '#' is still in front.
bool line_assigns(std::string_view line, std::string_view name) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.starts_with("export ")) line.remove_prefix(7);
  return line.starts_with(name) && line.size() > name.size() && line[name.size()] == '=';
}

// Keeps three outcomes apart: an empty optional for a file that is not there, the text for one
// that was read, and an error for one that could not be read.
Result<std::optional<std::string>> read_if_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  auto read = filesys::read_regular(path, 4u << 20, /*no_links=*/true);
  // This must not be reported as an absent file: callers rewrite the whole file from what they get
  // here, and would replace its lines with their own few.
  if (!read.bytes) return fail("read " + path.string() + ": " + std::strerror(read.error));
  return std::optional<std::string>(std::move(*read.bytes));
}

// Splits without inventing a last empty line, so that splitting and joining again does not grow
// the file: "a\n\nb\n" gives "a", "" and "b". A '\r' at the end of a line is dropped, so a file
// with CRLF endings is written back with plain newlines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t from = 0;
  // The bound includes text.size() because a text ending in a newline leaves from exactly there;
  // substr then gives an empty string, which is not added.
  while (from <= text.size()) {
    std::size_t at = text.find('\n', from);
    std::string line = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (at == std::string::npos) {
      if (!line.empty()) out.push_back(std::move(line));
      break;
    }
    out.push_back(std::move(line));
    from = at + 1;
  }
  return out;
}

// Creates the parent folders first, since a template may place its env file in a subfolder that
// does not exist yet.
Status write_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create " + path.parent_path().string() + ": " + ec.message());
  if (auto w = paths::write_atomic(path, text); !w) return fail("write " + path.string() + ": " + w.error().message);
  return {};
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A missing or blank file counts as an empty object. Text that does not parse, or that parses to
// something other than an object, is an error, because writing would replace content that could
// not be carried over.
Result<json::Object> read_json_object(const fs::path& path) {
  auto text = read_if_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text || text::trim(**text).empty()) return json::Object{};
  auto parsed = json::parse(**text);
  if (!parsed) return fail(path.string() + " is not valid JSON (" + parsed.error().text() + "), so REZ will not write into it");
  if (!parsed->is_object()) return fail(path.string() + " is not a JSON object, so REZ will not write into it");
  return parsed->as_object();
}

// No format, or one other than "json", means the file is handled as NAME=value lines.
bool is_json(const BindingEnv& env) { return env.format && *env.format == "json"; }

Status write_entries(const fs::path& path, const BindingEnv& env, const std::map<std::string, std::string>& entries) {
  // With nothing to write the file is neither created nor rewritten.
  if (entries.empty()) return {};
  if (is_json(env)) {
    auto obj = read_json_object(path);
    if (!obj) return std::unexpected(obj.error());
    // Works on the object read from the file, so keys that are not among the entries stay in it.
    for (const auto& [k, v] : entries) obj->set(k, v);
    return write_whole(path, json::write_pretty(json::Value(std::move(*obj))) + "\n");
  }
  // All values are quoted before the file is read, so one that cannot be quoted ends the call with
  // the file untouched.
  std::map<std::string, std::string> quoted;
  for (const auto& [k, v] : entries) {
    auto q = quote_env_value(k, v);
    if (!q) return std::unexpected(q.error());
    quoted[k] = *q;
  }
  auto text = read_if_file(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> lines = lines_of(text->value_or(""));
  for (const auto& [k, v] : quoted) {
    std::string line = k + "=" + v;
    // A variable already in the file is replaced on its own line, which keeps comments and
    // neighbours in place; a new one goes to the end.
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return line_assigns(l, k); });
    if (it != lines.end()) *it = std::move(line);
    else lines.push_back(std::move(line));
  }
  return write_whole(path, joined_lines(lines));
}

// .gitignore in the folder names the file, or is made to.
Status ensure_ignored(const fs::path& folder, std::string_view file) {
  // Compares names and does not evaluate patterns: ".env", "/.env" and ".env/" all count as naming
  // ".env", but a wildcard that would cover it does not, and the name is then added on a line of
  // its own.
  const fs::path path = folder / ".gitignore";
  auto text = read_if_file(path);
  if (!text) return std::unexpected(text.error());
  std::string t = text->value_or("");
  for (const auto& raw : lines_of(t)) {
    std::string_view l = text::trim(raw);
    if (l.empty() || l.front() == '#') continue;
    while (!l.empty() && l.back() == '/') l.remove_suffix(1);
    if (l == file) return {};
    while (!l.empty() && l.front() == '/') l.remove_prefix(1);
    if (l == file) return {};
  }
  // Without this newline the name would be glued to the last entry: "dist" and ".env" would become
  // "dist.env", and neither would be ignored.
  if (!t.empty() && t.back() != '\n') t += '\n';
  t += std::string(file) + "\n";
  if (auto w = paths::write_atomic(path, t); !w) return fail("write " + path.string() + ": " + w.error().message);
  return {};
}

// Null means that the mode has no env file of its own. The pointer leads into spec, which must
// outlive its use.
const BindingEnv* env_for(const BindingSpec& spec, const std::string& mode) {
  auto it = spec.env.find(mode);
  return it == spec.env.end() ? nullptr : &it->second;
}

}  // namespace

// Looks up a field by its placeholder name. An unknown name, an absent field and a blank one all
// give nothing, so callers have a single case for "no value"; a value that is there comes back
// trimmed.
std::optional<std::string> answer_value(const BindingAnswer& a, std::string_view name) {
  const std::optional<std::string>* f = nullptr;
  if (name == "url") f = &a.url;
  else if (name == "siteUrl") f = &a.site_url;
  else if (name == "adminKey") f = &a.admin_key;
  else if (name == "deployKey") f = &a.deploy_key;
  else if (name == "instanceName") f = &a.instance_name;
  else if (name == "anonKey") f = &a.anon_key;
  else if (name == "projectRef") f = &a.project_ref;
  if (!f || !*f) return std::nullopt;
  std::string v(text::trim(**f));
  if (v.empty()) return std::nullopt;
  return v;
}

// Returns the first complaint, so the order of the checks decides which reason the person reads.
// Whether the mode is one the spec offers is not checked here; apply_bindings does that before
// calling.
std::optional<std::string> check_binding_answer(const BindingSpec& spec, const BindingAnswer& a) {
  const std::string& id = spec.id;
  const std::string mode = a.mode.value_or("");
  std::optional<std::string> env;
  if (a.environment && !text::trim(*a.environment).empty()) env = std::string(text::trim(*a.environment));
  if (env) {
    // Comes before the checks of shape and membership so that a production name is refused with
    // its own reason and not as a name missing from the list.
    if (targets::is_production_name(*env))
      return "binding '" + id + "': '" + *env +
             "' is a guarded environment — REZ does not write a production deployment's address or key into a "
             "project's env file; give the build its own values from where you deploy it";
    if (!is_lower_name(*env, 16, true))
      return "binding '" + id +
             "': the environment is not a name (a lowercase letter, then lowercase letters, digits or '-', 16 "
             "characters at most)";
    if (spec.environments.empty())
      return "binding '" + id + "' names no environments, so '" + *env + "' is not one of them";
    if (std::find(spec.environments.begin(), spec.environments.end(), *env) == spec.environments.end())
      return "binding '" + id + "': '" + *env + "' is not one of its environments (" + text::join(spec.environments, ", ") + ")";
    // The mode "local" and the environment "local" belong together: local with "staging" is
    // refused here, and cloud with "local" just below.
    if (mode == "local" && *env != "local")
      return "binding '" + id + "': mode 'local' is the environment 'local', not '" + *env + "'";
    if (mode == "cloud" && *env == "local")
      return "binding '" + id + "': 'local' is the environment of mode 'local', not of 'cloud'";
  }
  // Trimmed and lower-cased before the comparison, so " PROD:abc" is caught as well as "prod:abc".
  for (auto [field, value] : {std::pair{"deployKey", &a.deploy_key}, std::pair{"adminKey", &a.admin_key}})
    if (*value && text::ascii_lower(text::trim(**value)).starts_with("prod:"))
      return "binding '" + id + "': that " + field +
             " is for a production deployment — REZ never writes one into a project; use the development "
             "deployment's key";
  // Applies when the spec lists environments; a binding without such a list has nothing to choose
  // from and passes.
  if (mode == "cloud" && !spec.environments.empty() && !env)
    return "binding '" + id + "': name the environment this cloud answer is for (" + text::join(spec.environments, ", ") +
           "); REZ cannot tell a production project from a development one by its address";
  // The message names the field but leaves the value out, as the value is itself a secret.
  if (auto anon = answer_value(a, "anonKey"); anon && is_secret_key(*anon))
    return "binding '" + id +
           "': the value given as anonKey is a service-role (secret) key — that key bypasses the backend's access "
           "rules and is never written into a project's env file; give the publishable (anon) key";
  if (auto ref = answer_value(a, "projectRef"); ref && !is_lower_name(*ref, 64, false))
    return "binding '" + id +
           "': the project reference is not a plain name (lowercase letters, digits and '-', 64 characters at most)";
  return std::nullopt;
}

// Plain values are returned as they are; others go into single quotes, where an inner quote has to
// close the string, be escaped and open it again: it's becomes 'it'\''s'. A line break is an
// error, because the files are read and replaced line by line.
Result<std::string> quote_env_value(std::string_view var, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fail("the value for '" + std::string(var) +
                "' contains a line break, which no env file can carry — strip it before binding");
  // An empty value does not count as plain, so it is written as a pair of quotes.
  bool plain = !value.empty();
  for (char c : value)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_./:@%+,=~-").find(c) != std::string_view::npos);
  if (plain) return std::string(value);
  return "'" + text::replace_all(value, "'", "'\\''") + "'";
}

// Returns the names that were really removed, sorted and without repeats, so callers can report
// just those. No names, or no regular file at the path, is a success with an empty list.
Result<std::vector<std::string>> remove_env_vars(const fs::path& folder, const BindingEnv& env,
                                                 const std::vector<std::string>& names) {
  std::set<std::string> removed;
  const fs::path path = folder / env.file;
  std::error_code ec;
  if (names.empty() || !fs::is_regular_file(path, ec)) return std::vector<std::string>{};
  if (is_json(env)) {
    auto obj = read_json_object(path);
    if (!obj) return std::unexpected(obj.error());
    // The remaining keys are copied in their old order, so the rewritten object differs only by
    // what was removed.
    json::Object kept;
    for (const auto& [k, v] : *obj) {
      if (std::find(names.begin(), names.end(), k) != names.end()) removed.insert(k);
      else kept.push_back(k, v);
    }
    // With no hit the file is not written at all, which leaves its formatting as the person had
    // it.
    if (!removed.empty())
      if (auto w = write_whole(path, json::write_pretty(json::Value(std::move(kept))) + "\n"); !w)
        return std::unexpected(w.error());
  } else {
    auto text = read_if_file(path);
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> kept;
    for (auto& l : lines_of(text->value_or(""))) {
      auto hit = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return line_assigns(l, n); });
      // Each line that assigns the name is dropped, also when it is assigned twice; the set still
      // reports it once.
      if (hit != names.end()) removed.insert(*hit);
      else kept.push_back(std::move(l));
    }
    if (!removed.empty())
      if (auto w = write_whole(path, joined_lines(kept)); !w) return std::unexpected(w.error());
  }
  return std::vector<std::string>(removed.begin(), removed.end());
}

Result<AppliedBindings> apply_bindings(std::string_view project_id, const fs::path& folder,
                                       const std::vector<BindingSpec>& specs, const std::vector<BindingAnswer>& answers,
                                       const std::vector<project::ProjectBinding>& current,
                                       std::vector<std::string>& warnings) {
  std::vector<std::string> ids;
  for (const auto& s : specs) ids.push_back(s.id);
  auto spec_of = [&](const std::string& id) -> const BindingSpec* {
    for (const auto& s : specs)
      if (s.id == id) return &s;
    return nullptr;
  };
  // All answers are checked before the first write, so one bad answer among several leaves the
  // files and the vault as they were.
  for (const auto& a : answers) {
    const BindingSpec* spec = spec_of(a.id);
    if (!spec) return fail("'" + a.id + "' is not a binding on this template. Bindings: " + joined_or(ids, "none"));
    const std::string mode = a.mode.value_or("");
    // An absent mode is looked up as an empty string, so it is refused unless the spec itself
    // lists one.
    if (std::find(spec->modes.begin(), spec->modes.end(), mode) == spec->modes.end())
      return fail("'" + mode + "' is not a mode binding '" + a.id + "' offers. Allowed: " + text::join(spec->modes, ", "));
    for (auto [name, label] : {std::pair{"url", "url"}, std::pair{"siteUrl", "siteUrl"}})
      if (auto v = answer_value(a, name))
        if (auto why = check_http_url("binding '" + a.id + "' " + label, *v)) return fail(*why);
    if (auto why = check_binding_answer(*spec, a)) return fail(*why);
  }
  const std::optional<std::string> project = std::string(project_id);
  AppliedBindings out;
  for (const auto& spec : specs) {
    auto found = std::find_if(answers.begin(), answers.end(), [&](const BindingAnswer& a) { return a.id == spec.id; });
    // An unanswered binding is a warning and not a failure, and it gets no record in the result,
    // so the other bindings still go through.
    if (found == answers.end()) {
      warnings.push_back("binding '" + spec.id + "' (" + spec.label +
                         ") was not answered — nothing was written for it; bind it later from the project's Connect panel");
      continue;
    }
    const BindingAnswer& a = *found;
    // Read without a test because the checking loop above has already dealt with an absent mode.
    const std::string mode = *a.mode;
    const project::ProjectBinding* before = nullptr;
    for (const auto& b : current)
      if (b.id == spec.id) before = &b;
    std::vector<std::string> stale;
    // Binding again in the same mode leaves nothing over from another mode, so this is needed only
    // when the mode changes.
    if (before && before->mode != mode) {
      if (const BindingEnv* old = env_for(spec, before->mode)) {
        const BindingEnv* next = env_for(spec, mode);
        // Holds the variables that the new mode does not define: if the old mode had A and B and
        // the new one has B and C, only A is dropped.
        std::vector<std::string> gone;
        for (const auto& [var, tpl] : old->vars)
          if (!next || !next->vars.count(var)) gone.push_back(var);
        auto removed = remove_env_vars(folder, *old, gone);
        if (!removed) return std::unexpected(removed.error());
        if (!removed->empty())
          warnings.push_back("binding '" + spec.id + "': dropped " + text::join(*removed, ", ") + " from " + old->file +
                             " — it belonged to the previous '" + before->mode + "' mode");
      }
      // These vault names are only candidates. They are looked at after the new secrets are
      // stored, since some may be in use again by then.
      stale = before->secret_refs;
    }
    project::ProjectBinding record;
    // A mode without an env file skips all the writing but still gets its record below.
    if (const BindingEnv* env = env_for(spec, mode)) {
      std::map<std::string, std::string> values;
      std::set<std::string> secrets;
      for (const auto& [var, tpl] : env->vars) {
        std::vector<std::string> missing;
        std::string value = tpl;
        bool secret = false;
        for (const auto& ph : placeholders(tpl)) {
          auto v = answer_value(a, ph);
          if (!v) {
            missing.push_back(placeholder_ref(ph));
            continue;
          }
          // Stays true once set, so a variable that mixes an address with an admin or deploy key
          // is treated as a secret as a whole. The anon key does not count as one.
          secret = secret || ph == "adminKey" || ph == "deployKey";
          value = text::replace_all(value, placeholder_ref(ph), *v);
        }
        // A variable is written with all its placeholders filled or not at all, so a half-filled
        // template never reaches the file.
        if (!missing.empty()) {
          warnings.push_back("binding '" + spec.id + "': " + var + " was not written — no value for " +
                             text::join(missing, ", "));
          // On a repeated binding the value from the earlier answer goes too, or the file would
          // mix old and new settings. On a first binding a line that is already there is left
          // alone.
          if (before) (void)remove_env_vars(folder, *env, {var});
          continue;
        }
        values[var] = value;
        if (secret) secrets.insert(var);
      }
      if (auto why = check_env_path(env->file)) return fail(*why);
      // Variables marked vault_only are kept out of the file from the start, but they stay in
      // values, from where the vault step below takes them.
      std::map<std::string, std::string> entries;
      for (const auto& [var, value] : values)
        if (std::find(env->vault_only.begin(), env->vault_only.end(), var) == env->vault_only.end())
          entries[var] = value;
      for (const auto& [var, value] : entries)
        if (auto why = check_var_name(var)) return fail(*why);
      // JSON can carry a line break as an escape, so this test is for the line format alone.
      if (!is_json(*env))
        for (const auto& [var, value] : entries)
          if (auto q = quote_env_value(var, value); !q) return std::unexpected(q.error());
      if (auto w = write_entries(folder / env->file, *env, entries); !w) return std::unexpected(w.error());
      // Also runs when there were no entries, so the file's name is in .gitignore before anything
      // is put into it later.
      if (auto g = ensure_ignored(folder, env->file); !g) return std::unexpected(g.error());
      if (!entries.empty()) {
        // Only the names of the variables are reported; the values may be keys and do not belong
        // in the result.
        json::Array vars;
        for (const auto& [var, value] : entries) vars.emplace_back(var);
        out.written.emplace_back(json::Object{{"file", env->file}, {"vars", std::move(vars)}});
      }
      std::vector<std::string> moved;
      for (const auto& var : secrets) {
        // The vault name is the variable in lower case: ADMIN_KEY is stored as admin_key under the
        // binding's id.
        const std::string name = text::ascii_lower(var);
        const bool vault_only =
            std::find(env->vault_only.begin(), env->vault_only.end(), var) != env->vault_only.end();
        // A failed store is only a warning, because the file has been written by now. The two
        // messages differ because an ordinary variable is still in the file, while the new value
        // of a vault-only one has been kept nowhere.
        auto stored = vault::store_entry(spec.id, name, values[var], project, {"binding"});
        if (!stored) {
          warnings.push_back(vault_only ? "binding '" + spec.id + "': " + var + " could not be stored in the vault (" +
                                              stored.error().message + "), and this binding keeps it out of " +
                                              env->file +
                                              " — the project's run scripts have no key until you bind again where "
                                              "the vault works"
                                        : "binding '" + spec.id + "': " + var + " was written to " + env->file +
                                              " but could not be stored in the vault: " + stored.error().message);
          continue;
        }
        // Added only after the store succeeded, so the record does not point at an entry that was
        // not saved.
        record.secret_refs.push_back(name);
        if (vault_only) moved.push_back(var);
      }
      // Takes vault-only variables out of a file that still holds them from before. Only those the
      // vault accepted are in moved, so a failed store does not cost the project its existing
      // copy.
      if (auto removed = remove_env_vars(folder, *env, moved); removed && !removed->empty())
        warnings.push_back("binding '" + spec.id + "': moved " + text::join(*removed, ", ") + " out of " + env->file +
                           " into the vault — the file keeps the address only, and the project's run scripts get the "
                           "key from REZ");
    }
    for (const auto& name : stale) {
      // Both modes may use the same variable. Its name then stands for the secret stored a moment
      // ago, and removing it would delete the new key.
      if (std::find(record.secret_refs.begin(), record.secret_refs.end(), name) != record.secret_refs.end()) continue;
      auto listed = vault::list_entries(vault::ScopeFilter{project});
      if (!listed) {
        warnings.push_back("binding '" + spec.id + "': the stale vault entry '" + name +
                           "' was not removed: " + listed.error().message);
        continue;
      }
      for (const auto& e : *listed)
        if (e.service == spec.id && e.name == name)
          if (auto why = vault::remove_entry(e))
            warnings.push_back("binding '" + spec.id + "': the stale vault entry '" + name + "' was not removed: " + *why);
    }
    // The set was walked by upper-case name, and lower case sorts differently around '_': KEYS
    // comes before KEY_A, but key_a before keys. Sorting again gives the record a steady order.
    std::sort(record.secret_refs.begin(), record.secret_refs.end());
    record.id = spec.id;
    record.mode = mode;
    // The record holds addresses and references but no key values; the stored secrets appear in it
    // by vault name alone.
    record.url = answer_value(a, "url");
    record.site_url = answer_value(a, "siteUrl");
    record.instance_name = answer_value(a, "instanceName");
    record.project_ref = answer_value(a, "projectRef");
    // A given environment wins. Without one, local mode is recorded as "local" if the spec lists
    // that name; otherwise the field stays unset.
    if (a.environment && !text::trim(*a.environment).empty()) record.environment = std::string(text::trim(*a.environment));
    else if (mode == "local" &&
             std::find(spec.environments.begin(), spec.environments.end(), "local") != spec.environments.end())
      record.environment = "local";
    record.bound_at = time::now_rfc3339();
    out.bindings.push_back(std::move(record));
  }
  return out;
}

namespace {

// Created on first use, so it does not depend on the order in which other static objects are set
// up. Until it is filled its callbacks may be empty, which is why each is tested before it is
// called.
McpDataPlane& data_plane() {
  static McpDataPlane plane;
  return plane;
}

}  // namespace

void set_mcp_data_plane(McpDataPlane plane) { data_plane() = std::move(plane); }

// Brings the mcp list, which is changed in place, in line with the bindings: afterwards it holds
// no hosted Supabase name other than the wanted one. Problems come back as warnings, so they do
// not stop the binding itself.
std::vector<std::string> write_hosted_supabase_entry(const fs::path& root, std::string_view id,
                                                     const std::vector<project::ProjectBinding>& bindings,
                                                     std::vector<std::string>& mcp) {
  std::vector<std::string> warnings;
  const std::string prefix(mcp::kHostedSupabasePrefix);
  std::optional<std::string> wanted;
  std::string wanted_url;
  for (const auto& b : bindings) {
    if (b.id != "supabase" || b.mode != "cloud" || !b.project_ref) continue;
    if (!mcp::is_project_ref(*b.project_ref)) {
      warnings.push_back("the Supabase project reference is " + std::to_string(b.project_ref->size()) +
                         " characters or not a plain name (at most 40, lowercase letters, digits and '-'), so no "
                         "hosted MCP entry was written for it");
      continue;
    }
    // The first binding that yields an address wins; later ones are still checked for a malformed
    // reference.
    if (wanted) continue;
    const std::string name = prefix + *b.project_ref;
    if (auto url = mcp::hosted_supabase_url_for_project(name, bindings)) {
      wanted = name;
      wanted_url = *url;
    }
  }
  // Collected before anything is removed, because the loop below erases from mcp. With nothing
  // wanted, the comparison with the empty optional is true for each name, so all hosted entries
  // become stale.
  std::vector<std::string> stale;
  for (const auto& n : mcp)
    if (n.starts_with(prefix) && n != wanted && std::find(stale.begin(), stale.end(), n) == stale.end())
      stale.push_back(n);
  for (const auto& n : stale) {
    std::erase(mcp, n);
    bool in_use = false;
    if (auto others = projects::list(root))
      for (const auto& m : *others) {
        // This project is passed over: its list has just been changed in memory, while the stored
        // copy may still hold the name.
        if (m.id == id) continue;
        auto other = project::get(root, m.id);
        // A project that cannot be read counts as a user of the entry, so in doubt the entry stays
        // in the catalogue.
        if (!other || std::find(other->ai.mcp.begin(), other->ai.mcp.end(), n) != other->ai.mcp.end()) in_use = true;
      }
    if (!in_use && data_plane().remove) (void)data_plane().remove(root, n);
  }
  if (wanted) {
    // Without an add callback a failure is made up here, so that case ends in the same warning as
    // a failed write.
    Status put = data_plane().add ? data_plane().add(root, *wanted, wanted_url)
                                  : Status(fail("the MCP catalogue is not reachable from here"));
    if (!put) {
      warnings.push_back("the hosted Supabase MCP entry for " + *wanted + " was not written: " + put.error().message);
    } else {
      // The name joins the project's list only after the catalogue has taken the entry, so a
      // failed write does not add a name with nothing behind it.
      if (std::find(mcp.begin(), mcp.end(), *wanted) == mcp.end()) mcp.push_back(*wanted);
      std::sort(mcp.begin(), mcp.end());
    }
  }
  return warnings;
}

// Anything that is neither "local" nor a production name counts; whether a template lists the
// environment is not looked at.
bool is_staging_env(std::string_view env) { return env != "local" && !targets::is_production_name(env); }

}  // namespace rez::templates
