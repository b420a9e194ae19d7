/*
 * Picks the few members the deployments view needs out of provider JSON, and writes the resulting
 * records back as compact JSON. The readers for versions and runs share small lookups that turn a
 * missing or mistyped member into nullopt, so a record is refused only when the member that
 * identifies it cannot be read. Commit ids found in deployment metadata or free text come out in
 * lower case, and messages pass through one headline cutter. The folder and workflow-file checks
 * work on plain strings and share nothing with the JSON side. No function here keeps state between
 * calls.
 */
#include "providers/deployments/readers.hpp"

#include <cmath>
#include <limits>

#include "base/text/text.hpp"

namespace rez::deployments {

namespace {

// An empty string counts as present here; callers that mind blanks test for them themselves.
std::optional<std::string> version_text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The pointer leads into `o`, so it is good only while that value lives and is not changed.
const json::Value* object_at(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_object() ? v : nullptr;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An absent value leaves its key out altogether; null is not written.
void put_opt(json::Object& o, std::string key, const std::optional<std::string>& v) {
  if (v) o.push_back(std::move(key), *v);
}

std::int64_t score_of(const json::Value& entry) {
  const json::Value* p = entry.is_object() ? entry.find("percentage") : nullptr;
  if (!p || !p->is_number()) return 0;
  const double x = (p->is_float() ? p->as_float()
                    : p->kind() == json::Kind::Uint ? static_cast<double>(p->as_uint())
                                                     : static_cast<double>(p->as_int())) *
                   100.0;
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
  // first. The int64 maximum rounds up to 2^63 as a double, which is why the test is `>=` and not
  // `>`.
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  if (x <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

json::Value RunningVersion::to_json() const {
  json::Object o;
  if (number) o.push_back("number", json::Value(*number));
  o.push_back("id", id);
  put_opt(o, "deployed", deployed);
  put_opt(o, "source", source);
  put_opt(o, "message", message);
  put_opt(o, "commit", commit);
  return json::Value(std::move(o));
}

json::Value CiRun::to_json() const {
  json::Object o;
  o.push_back("run", json::Value(run));
  put_opt(o, "name", name);
  put_opt(o, "status", status);
  put_opt(o, "conclusion", conclusion);
  put_opt(o, "url", url);
  put_opt(o, "at", at);
  put_opt(o, "branch", branch);
  put_opt(o, "sha", sha);
  return json::Value(std::move(o));
}

std::optional<RunningVersion> pages_version(const json::Value& project) {
  const json::Value* d = object_at(project, "latest_deployment");
  if (!d) return std::nullopt;
  // The choice goes by presence, not type: a `short_id` that is there but is not a string makes
  // the result none, even when `id` would be usable.
  const json::Value* id = d->find("short_id") ? d->find("short_id") : d->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  RunningVersion v;
  v.id = id->as_string();
  v.deployed = version_text(*d, "created_on");
  if (const json::Value* trigger = object_at(*d, "deployment_trigger")) {
    v.source = version_text(*trigger, "type");
    if (const json::Value* meta = object_at(*trigger, "metadata")) {
      if (auto m = version_text(*meta, "commit_message")) {
        std::string head = message_headline(*m);
        // A message of blank lines leaves the field absent, so no empty text reaches the output.
        if (!head.empty()) v.message = std::move(head);
      }
      if (auto c = version_text(*meta, "commit_hash")) v.commit = lower_ascii(*c);
    }
  }
  return v;
}

// Takes the script record either bare or wrapped in a "script" member. The modification time is
// required; without it there is no version to report.
std::optional<RunningVersion> builder_version(const json::Value& script) {
  const json::Value& s = object_at(script, "script") ? *object_at(script, "script") : script;
  auto modified = version_text(s, "modified_on");
  if (!modified) return std::nullopt;
  RunningVersion v;
  const auto etag = version_text(s, "etag");
  // The first 8 characters of the etag serve as the id, so "0123456789abcdef" becomes "01234567".
  // A shorter etag is used whole.
  v.id = etag ? etag->substr(0, 8) : "current";
  v.deployed = std::move(modified);
  v.source = "builder";
  return v;
}

// If the winning entry has no string `version_id` the result is none; the runner-up is not tried.
std::optional<std::string> active_version_id(const json::Value& deployment) {
  const json::Value* versions = deployment.is_object() ? deployment.find("versions") : nullptr;
  if (!versions || !versions->is_array() || versions->as_array().empty()) return std::nullopt;
  const json::Value* best = nullptr;
  std::int64_t best_score = 0;
  for (const auto& e : versions->as_array()) {
    const std::int64_t s = score_of(e);
    // `!best` takes the first entry whatever its score, so `best` is set after the loop. With `>=`
    // a later equal entry wins: a at 50 and b at 50 gives b.
    if (!best || s >= best_score) {
      best = &e;
      best_score = s;
    }
  }
  return version_text(*best, "version_id");
}

// The id is the active version's, or else the deployment's own id; with neither there is no
// record. The version number comes from the caller because the deployment JSON is not searched for
// it.
std::optional<RunningVersion> worker_version(const json::Value& deployment, std::optional<std::uint64_t> number) {
  RunningVersion v;
  if (auto active = active_version_id(deployment))
    v.id = *active;
  else if (auto id = version_text(deployment, "id"))
    v.id = *id;
  else
    return std::nullopt;
  if (const json::Value* notes = object_at(deployment, "annotations")) {
    const auto raw = version_text(*notes, "workers/message");
    std::string head = raw ? message_headline(*raw) : std::string();
    if (!head.empty()) {
      v.message = std::move(head);
    } else if (auto by = version_text(*notes, "workers/triggered_by"); by && *by != "deployment") {
      v.message = "triggered by " + *by;
    }
    // The tag is searched before the message. The message is searched whole, so a commit id below
    // its headline is still found.
    if (auto tag = version_text(*notes, "workers/tag")) v.commit = commit_in_text(*tag);
    if (!v.commit && raw) v.commit = commit_in_text(*raw);
  }
  v.deployed = version_text(deployment, "created_on");
  v.source = version_text(deployment, "source");
  v.number = number;
  return v;
}

std::string message_headline(std::string_view text) {
  std::size_t start = 0;
  // `<=` lets `start` equal the size, as happens after a final newline; `substr` then gives an
  // empty line and the loop breaks.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line = text::trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!line.empty()) {
      std::string out;
      std::size_t count = 0, i = 0;
      // Counts decoded characters, not bytes, so a multi-byte character is never split by the cut.
      while (i < line.size() && count < 140) {
        const text::Decoded d = text::decode_step(line.substr(i));
        // A decode step of length 0 still moves on one byte; otherwise the loop would not end.
        const std::size_t len = d.len ? d.len : 1;
        out.append(line.substr(i, len));
        i += len;
        ++count;
      }
      if (i < line.size()) out += "\u2026";
      return out;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// A run of 7 to 40 hex characters needs both a digit and a letter, which keeps out numbers such as
// 1234567 and words such as "defaced". At exactly 40 characters that demand is dropped.
std::optional<std::string> commit_in_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && alnum(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    bool hex = true, digit = false, letter = false;
    for (char c : run) {
      const bool d = c >= '0' && c <= '9';
      const bool l = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      hex = hex && (d || l);
      digit = digit || d;
      letter = letter || l;
    }
    if (run.size() >= 7 && run.size() <= 40 && hex && ((digit && letter) || run.size() == 40))
      return lower_ascii(std::string(run));
    // Jumps past the whole run, so a piece of an overlong or non-hex run is never taken for a
    // commit id.
    i = j;
  }
  return std::nullopt;
}

// The id must be a non-negative integer; a string such as "12" or a negative number gives none.
std::optional<CiRun> workflow_run(const json::Value& run) {
  const json::Value* id = run.is_object() ? run.find("id") : nullptr;
  if (!id) return std::nullopt;
  CiRun r;
  if (id->kind() == json::Kind::Uint)
    r.run = id->as_uint();
  else if (id->kind() == json::Kind::Int && id->as_int() >= 0)
    r.run = static_cast<std::uint64_t>(id->as_int());
  else
    return std::nullopt;
  r.name = version_text(run, "name");
  r.status = version_text(run, "status");
  r.conclusion = version_text(run, "conclusion");
  r.url = version_text(run, "html_url");
  r.at = version_text(run, "updated_at");
  // The creation time stands in only when there is no update time.
  if (!r.at) r.at = version_text(run, "created_at");
  r.branch = version_text(run, "head_branch");
  r.sha = version_text(run, "head_sha");
  return r;
}

// Trimming comes first so that "./" is seen behind leading spaces: " ./ " becomes "./", then
// nothing, so the result is none.
std::optional<std::string> folder_entries(std::string_view entry) {
  std::string_view e = text::trim(entry);
  while (e.starts_with("./")) e.remove_prefix(2);
  while (e.ends_with('/')) e.remove_suffix(1);
  if (e.empty() || e == ".") return std::nullopt;
  return std::string(e);
}

bool in_folders(std::string_view path, const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& e : entries)
    if (auto n = folder_entries(e)) kept.push_back(std::move(*n));
  // Entries that normalise to nothing are dropped before this test. A "." on its own therefore
  // takes every path, but beside "apps/web" it adds nothing and only "apps/web" counts.
  if (kept.empty()) return true;
  const std::string p = folder_entries(path).value_or("");
  // The character after the prefix must be "/", so "apps/web" takes "apps/web/api" but not
  // "apps/website".
  for (const auto& e : kept)
    if (p == e || (p.size() > e.size() && p.starts_with(e) && p[e.size()] == '/')) return true;
  return false;
}

std::optional<std::string> workflow_file(const project::DeployTarget& target) {
  if (target.kind != "github-actions") return std::nullopt;
  const std::string& n = target.name;
  // The shortest name that passes is ".yml", with 4 characters. The characters allowed below need
  // no escaping in a URL path.
  if (n.size() < 4 || !(n.ends_with(".yml") || n.ends_with(".yaml"))) return std::nullopt;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return std::nullopt;
  return n;
}

}  // namespace rez::deployments
