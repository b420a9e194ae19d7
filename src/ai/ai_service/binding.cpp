/*
 * Binds a project to a tenant of the hosted AI service and brings the resulting keys to where the
 * project needs them. bind_project loads the project, sends one create or patch request, merges
 * the answer with the patch and the earlier binding, and saves the result. Only after that save,
 * and only for a newly created tenant, does it have a secret app key minted, which goes into
 * .dev.vars and the vault. Trouble in that last stage comes back as warnings and does not undo the
 * binding.
 */
#include "ai/ai_service/binding.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/json/parse.hpp"
#include "project/project_store/project.hpp"
#include "repo/repofs/repofs.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/logs/logs.hpp"

namespace rez::ai_service {

namespace fs = std::filesystem;

// The limits are patch fields, so a member left out, a null and a number stay three different
// requests. The record is a function-local static, built once on first use.
const json::Record<AiBudgetPatch>& AiBudgetPatch::json_record() {
  using B = AiBudgetPatch;
  static const auto r = json::record<B>("AiBudgetPatch", json::field("monthlyUsd", &B::monthly_usd),
                                        json::field("perUserDailyUsd", &B::per_user_daily_usd));
  return r;
}

const json::Record<ProjectAiPatch>& ProjectAiPatch::json_record() {
  using P = ProjectAiPatch;
  static const auto r =
      json::record<P>("ProjectAiPatch", json::field("tenantId", &P::tenant_id), json::field("mode", &P::mode),
                      json::field("model", &P::model), json::field("agents", &P::agents),
                      json::field("budget", &P::budget));
  return r;
}

namespace {

// JSON has no infinity or NaN, so such a number is written as null.
json::Value binding_number(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// Applies one limit of a patch: null removes the stored limit, a number replaces it, and a member
// that was not given leaves it alone.
void binding_limit(const json::Patch<double>& p, std::optional<double>& stored) {
  if (p.is_clear()) stored.reset();
  if (p.is_set()) stored = p.value();
}

// The returned pointer leads into body, so it must not outlive it. A body that is no object or
// lacks the key gives null, which callers treat as "not answered".
const std::string* binding_text(const json::Value& body, std::string_view key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

// The repository folder of a project: as recorded, else inside the root.
std::optional<fs::path> binding_repo(const fs::path& root, const std::optional<std::string>& repo) {
  // A relative path is taken from root: "p1" under /data gives /data/p1. Whether the folder exists
  // is not checked here.
  if (!repo || repo->empty()) return std::nullopt;
  fs::path p(*repo);
  if (p.is_relative()) p = root / p;
  return p;
}

// .dev.vars must stay out of git: when git does not ignore it, it goes into
// the repository's own exclude file (never the tracked .gitignore).
std::optional<std::string> keep_dev_vars_out_of_git(const fs::path& repo) {
  // check-ignore answers 1 for a path it does not ignore, 128 outside a
  // checkout; a failing run carries git's error output.
  auto ran = git::run(repo, {"check-ignore", "-q", ".dev.vars"}, std::chrono::seconds(10));
  if (!ran) return std::nullopt;  // no git here: nothing to keep it out of
  if (ran->success) return std::nullopt;
  if (!text::trim(ran->stderr_bytes).empty()) return std::nullopt;  // not a git checkout
  // Git is asked for the location because .git is not always a folder: in a linked worktree it is
  // a file that points elsewhere.
  auto path = git::output_with(repo, {"rev-parse", "--git-path", "info/exclude"}, std::chrono::seconds(10));
  if (!path || !path->ok) return std::string(".dev.vars could not be kept out of git: no exclude file");
  fs::path exclude(std::string(text::trim(path->text)));
  // Git may answer relative to the folder it ran in, which is repo and not this process's working
  // folder.
  if (exclude.is_relative()) exclude = repo / exclude;
  std::error_code ec;
  fs::create_directories(exclude.parent_path(), ec);
  std::string text;
  if (auto old = json_file::read_text(exclude); old && *old) text = **old;
  // Without this a last line that lacks its newline, say "*.log", would run together with the
  // comment appended below.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += "# the project's local secrets, written by Rez\n.dev.vars\n";
  if (auto w = paths::write_atomic(exclude, text, 0644); !w) return ".dev.vars could not be kept out of git: " + w.error().message;
  return std::string(".dev.vars was not ignored by git: it was added to .git/info/exclude");
}

}  // namespace

// Writes only the limits that were given, so the service can tell "leave it" from "remove it": a
// monthly limit of 2.5 alone gives {"monthlyUsd":2.5}, and a cleared one gives
// {"monthlyUsd":null}.
json::Value budget_patch_json(const AiBudgetPatch& b) {
  json::Object o;
  if (b.monthly_usd.given())
    o.push_back("monthlyUsd", b.monthly_usd.is_set() ? binding_number(b.monthly_usd.value()) : json::Value(nullptr));
  if (b.per_user_daily_usd.given())
    o.push_back("perUserDailyUsd",
                b.per_user_daily_usd.is_set() ? binding_number(b.per_user_daily_usd.value()) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Returns the text of .dev.vars with the key set and the other lines kept in order. "A=1\r\n" with
// key k becomes "A=1\nMOSSGATE_AI_SECRET_KEY=k\n"; an empty text gives the key's line alone.
std::string dev_vars_with_key(std::string_view text, std::string_view key) {
  // The equals sign is part of the match, so a longer name such as MOSSGATE_AI_SECRET_KEY_OLD is
  // not taken for this one.
  static constexpr std::string_view kName = "MOSSGATE_AI_SECRET_KEY=";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  bool replaced = false;
  // Each matching line is rewritten, not just the first, so duplicates cannot leave an old key in
  // force.
  for (auto& l : lines)
    if (l.starts_with(kName)) {
      l = std::string(kName) + std::string(key);
      replaced = true;
    }
  if (!replaced) lines.push_back(std::string(kName) + std::string(key));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Sets the tenant id, the app key and the base URL in the JSON files the tokens name. Each file
// stands alone: one that cannot be bound adds a note and the rest go on, so an empty result means
// no file failed.
std::vector<std::string> bind_template_files(const fs::path& repo, const std::vector<TemplateToken>& tokens,
                                             const std::string& tenant_id, const std::string& app_key,
                                             const std::string& base_url) {
  // file -> the members to set in it, each once, in the tokens' order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> files;
  for (const auto& t : tokens) {
    // This test comes before files[t.file], which would create an entry; a file named only by
    // other fields is therefore not touched.
    if (t.field != "tenantId" && t.field != "appKey") continue;
    auto& members = files[t.file];
    if (std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.first == t.field; }))
      members.emplace_back(t.field, t.field == "tenantId" ? tenant_id : app_key);
  }
  std::vector<std::string> notes;
  for (const auto& [file, members] : files) {
    // Absolute, "..", or a link that leads out: never written.
    auto path = repofs::confine(repo, file);
    if (!path) {
      notes.push_back(file + ": outside this project's repo, skipped");
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
      notes.push_back(file + ": not found in this project's repo, skipped");
      continue;
    }
    auto text = json_file::read_text(*path);
    if (!text || !*text) {
      notes.push_back(file + ": not found in this project's repo, skipped");
      continue;
    }
    auto parsed = json::parse(**text);
    if (!parsed || !parsed->is_object()) {
      notes.push_back(file + ": it does not hold a JSON object; it was left as it is");
      continue;
    }
    // The parsed document is edited rather than built anew, so members not set here survive. The
    // file is laid out again by write_pretty.
    json::Value doc = std::move(*parsed);
    for (const auto& [name, value] : members) doc.get_object()->set(name, json::Value(value));
    // The base URL goes into each file that is bound, although no token asks for it.
    doc.get_object()->set("baseUrl", json::Value(base_url));
    if (auto w = paths::write_atomic(*path, json::write_pretty(doc) + "\n", 0644); !w)
      notes.push_back(file + ": " + w.error().message);
  }
  return notes;
}

// Mints the tenant's secret key and places it, returning notes instead of failing, since the
// binding is already saved by then. The public app_key goes into the template files, the minted
// key into .dev.vars and the vault.
std::vector<std::string> mint_secret_app_key(const std::string& project_id, const std::optional<std::string>& repo_text,
                                             const AiServiceAccess& access, const std::string& tenant_id,
                                             const std::string& app_key, const std::vector<TemplateToken>& tokens) {
  std::vector<std::string> notes;
  // Without a repository no key is requested at all, and the vault gets no entry either.
  if (!repo_text || repo_text->empty()) return notes;
  const fs::path repo(*repo_text);
  const AiAnswer minted = request(access, "POST", "/v1/admin/tenants/" + path_segment(tenant_id) + "/app-keys",
                                  json::Value(json::Object{{"kind", json::Value("secret")}}));
  std::optional<std::string> key;
  if (minted.refusal) {
    notes.push_back(vault::redact_known_values("could not mint a secret app key: " + json::write(minted.body)));
  } else if (minted.status < 200 || minted.status > 299) {
    notes.push_back(vault::redact_known_values("could not mint a secret app key: HTTP " + std::to_string(minted.status) +
                                               " " + json::write(minted.body)));
  } else if (const std::string* k = binding_text(minted.body, "key")) {
    key = *k;
    // Registered as soon as it is known, ahead of the notes below that pass through
    // redact_known_values.
    vault::remember_secret_value(*key);
  } else {
    notes.push_back("the AI service did not return a secret key");
  }
  // The template files need only the public app key, so they are bound even when the minting
  // failed.
  for (auto& note : bind_template_files(repo, tokens, tenant_id, app_key, access.base_url))
    notes.push_back(vault::redact_known_values(note));
  if (!key) return notes;
  const fs::path dev_vars = repo / ".dev.vars";
  std::error_code ec;
  // symlink_status looks at the link itself; a plain status would describe its target and the
  // check below could not see a link.
  const auto status = fs::symlink_status(dev_vars, ec);
  if (fs::is_symlink(status)) {
    notes.push_back(".dev.vars is a link: it was left as it is and the key is only in the vault");
  } else {
    std::string old;
    bool readable = true;
    if (fs::exists(status)) {
      auto t = json_file::read_text(dev_vars);
      // A file that is missing counts as empty text and is created; one that exists but is
      // unreadable or not UTF-8 is left alone, because rewriting it could lose its content.
      if (!t || !*t || !text::valid_utf8(**t)) readable = false;
      else old = **t;
    }
    if (!readable) {
      notes.push_back(".dev.vars: it does not read as text; it was left as it is");
    } else {
      // The exclusion comes before the write, so that the key does not land in a file git has not
      // yet been told to ignore.
      if (auto note = keep_dev_vars_out_of_git(repo)) notes.push_back(*note);
      // Mode 0600 limits the file to its owner, unlike the 0644 of the template files.
      if (auto w = paths::write_atomic(dev_vars, dev_vars_with_key(old, *key), 0600); !w)
        notes.push_back(vault::redact_known_values(".dev.vars: " + w.error().message));
    }
  }
  // The vault entry is made whatever happened to .dev.vars; the note about a link relies on that.
  auto stored = vault::store_entry("ai-service", "MOSSGATE_AI_SECRET_KEY", *key, project_id, {});
  if (!stored) notes.push_back(vault::redact_known_values("vault: " + stored.error().message));
  return notes;
}

// Answers the stored binding without asking the service. An unbound project is a 200 with null, so
// only an unknown one is a 404.
AiAnswer project_card(const fs::path& root, const std::string& id) {
  auto p = project::get(root, id);
  if (!p) return error_answer(404, p.error().message);
  json::Object o;
  o.push_back("ai", p->meta.ai ? json::to_value(*p->meta.ai) : json::Value(nullptr));
  return AiAnswer{200, json::Value(std::move(o)), false};
}

// Creates or patches the project's tenant. An unbound project that names a tenant adopts it: the
// request is a PATCH and no secret key is minted.
AiAnswer bind_project(const fs::path& root, const std::string& id, const ProjectAiPatch& patch) {
  auto loaded = project::get(root, id);
  if (!loaded) return error_answer(404, loaded.error().message);
  project::Project doc = std::move(*loaded);
  const std::optional<project::ProjectAi> old = doc.meta.ai;
  // Naming the tenant already recorded is allowed and acts like leaving it out.
  if (patch.tenant_id && old && old->tenant_id != *patch.tenant_id)
    return error_answer(409, "this project is already bound to tenant '" + old->tenant_id +
                                 "' — omit tenantId to patch it, rather than naming a different one");
  // A bound project without tenantId patches its recorded tenant: it never
  // provisions a second one.
  const std::optional<std::string> tenant = patch.tenant_id ? patch.tenant_id
                                            : old          ? std::optional<std::string>(old->tenant_id)
                                                           : std::nullopt;
  const AiServiceAccess access = resolve_access();
  json::Object body;
  // The project's identity is sent only when a tenant is created; a patch carries just the members
  // that were given.
  if (!tenant) {
    body.push_back("slug", id);
    body.push_back("label", doc.meta.title);
    body.push_back("origin", "rez");
    body.push_back("originRef", id);
  }
  if (patch.mode) body.push_back("keys", json::Value(json::Object{{"mode", json::Value(*patch.mode)}}));
  if (patch.model) body.push_back("model", *patch.model);
  if (patch.agents) {
    json::Array a;
    for (const auto& s : *patch.agents) a.push_back(json::Value(s));
    body.push_back("agents", json::Value(std::move(a)));
  }
  if (patch.budget) body.push_back("budget", budget_patch_json(*patch.budget));
  const AiAnswer answer = tenant ? request(access, "PATCH", "/v1/admin/tenants/" + path_segment(*tenant),
                                           json::Value(std::move(body)))
                                 : request(access, "POST", "/v1/admin/tenants", json::Value(std::move(body)));
  // The failed answer is passed on as it is and nothing has been saved, so the earlier binding
  // stays in force.
  if (answer.refusal || answer.status < 200 || answer.status > 299) return answer;
  const std::string* answered_id = binding_text(answer.body, "id");
  // Only a new tenant depends on the id in the answer; a patch can fall back on the id it was sent
  // to.
  if (!answered_id && !tenant) return error_answer(502, "the AI service did not return a tenant id");
  project::ProjectAi next;
  next.tenant_id = answered_id ? *answered_id : *tenant;
  if (const std::string* k = binding_text(answer.body, "appKey")) next.app_key = *k;
  else if (old) next.app_key = old->app_key;
  next.mode = patch.mode ? *patch.mode : old ? old->mode : std::string("workers-ai");
  // For the model the service's answer outranks the earlier binding, whereas mode and agents go
  // from the patch straight to the earlier value and then to a default.
  if (patch.model) next.model = patch.model;
  else if (const std::string* m = binding_text(answer.body, "model")) next.model = *m;
  else if (old) next.model = old->model;
  next.agents = patch.agents ? *patch.agents : old ? old->agents : std::vector<std::string>{"chat"};
  // The old limits are copied first, then changed one by one. With 20 monthly and 1 daily stored,
  // a patch that clears only the monthly limit leaves the daily 1.
  if (old) next.budget = old->budget;
  if (patch.budget) {
    binding_limit(patch.budget->monthly_usd, next.budget.monthly_usd);
    binding_limit(patch.budget->per_user_daily_usd, next.budget.per_user_daily_usd);
  }
  doc.meta.ai = next;
  // Saved before the key is minted: the tenant already exists at the service, and if its id were
  // lost the next binding would create another.
  if (auto saved = project::save(root, doc); !saved) return error_answer(500, saved.error().message);
  std::vector<std::string> warnings;
  if (!tenant) {
    const auto repo = binding_repo(root, doc.meta.repo);
    // A project records no template it was made from (there is no template
    // catalogue on this machine): no file is bound yet.
    warnings = mint_secret_app_key(id, repo ? std::optional<std::string>(repo->string()) : std::nullopt, access,
                                   next.tenant_id, next.app_key.value_or(""), {});
  }
  json::Array w;
  for (auto& n : warnings) w.push_back(json::Value(std::move(n)));
  json::Object o;
  o.push_back("ai", json::to_value(next));
  o.push_back("warnings", json::Value(std::move(w)));
  return AiAnswer{200, json::Value(std::move(o)), false};
}

}  // namespace rez::ai_service
