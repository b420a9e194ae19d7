// GitLab CI files and GitHub Actions workflows: one "pipeline" item per job,
// "needs" as "depends_on" edges, variables as settings, and the local files
// a pipeline runs or includes as references.
#include <algorithm>
#include <set>

#include "app_scan/parsers/internal.hpp"
#include "app_scan/yaml/yaml.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

std::string_view ci_trim_chars(std::string_view w) {
  auto junk = [](char c) { return c == '"' || c == '&' || c == '\'' || c == ';' || c == '`' || c == '|'; };
  while (!w.empty() && junk(w.front())) w.remove_prefix(1);
  while (!w.empty() && junk(w.back())) w.remove_suffix(1);
  return w;
}

void ci_add_settings(StructureBuilder& b, const yaml::Value* v) {
  for (const auto& s : yaml::strings(v)) add_setting(b, s);
}

}  // namespace

bool looks_like_script_path(std::string_view w) {
  if (w.find('/') != std::string_view::npos) return true;
  for (std::string_view ext : {".sh", ".bash", ".mjs", ".cjs", ".js", ".ts", ".py", ".rb"})
    if (w.size() >= ext.size() && w.substr(w.size() - ext.size()) == ext) return true;
  return false;
}

void scan_script_references(StructureBuilder& b, std::string_view script) {
  std::size_t pos = 0, count = 0;
  while (pos <= script.size() && count < 200) {
    std::size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++count;
    std::string_view t = text::trim(line);
    for (std::string_view prefix : {"sudo ", "time ", "exec "}) {
      if (t.substr(0, prefix.size()) == prefix) t = text::trim_start(t.substr(prefix.size()));
    }
    auto words = split_words(t);
    if (!words.empty()) {
      std::string_view first = words[0];
      if (first.substr(0, 2) == "./") add_reference(b, "", ci_trim_chars(first));
      static const std::set<std::string_view> runners{".",   "sh",  "zsh",  "bash", "source", "bun",
                                                      "tsx", "node", "deno", "python", "python3"};
      if (runners.count(first)) {
        for (std::size_t i = 1; i < words.size(); ++i) {
          if (words[i].substr(0, 1) == "-") continue;
          if (looks_like_script_path(words[i])) add_reference(b, "", ci_trim_chars(words[i]));
          break;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

ParsedFile read_gitlab_ci(std::string_view, std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc || !doc->is_mapping()) return failure_record("pipeline", "gitlab-ci", "GitLab CI file", "it is not a YAML mapping");
  auto b = new_builder("pipeline", "gitlab-ci");
  ci_add_settings(b, yaml::lookup(*doc, "variables"));
  std::vector<std::string> stages = yaml::strings(yaml::lookup(*doc, "stages"));
  if (const auto* inc = yaml::lookup(*doc, "include")) {
    if (inc->is_scalar() || inc->is_sequence())
      for (const auto& s : yaml::strings(inc)) add_reference(b, "", s);
    if (inc->is_mapping()) {
      if (const auto* l = yaml::lookup(*inc, "local"); l && l->is_scalar()) add_reference(b, "", l->text);
    }
    if (inc->is_sequence())
      for (const auto& el : inc->items)
        if (const auto* l = yaml::lookup(el, "local"); l && l->is_scalar()) add_reference(b, "", l->text);
  }
  static const std::set<std::string_view> reserved{"stages", "variables",     "default",      "include", "workflow",
                                                   "image",  "services",      "before_script", "after_script", "cache"};
  std::size_t jobs = 0;
  for (const auto& je : doc->entries) {
    if (reserved.count(je.key) || je.key.substr(0, 1) == "." || !je.value.is_mapping()) continue;
    const yaml::Value& job = je.value;
    ci_add_settings(b, yaml::lookup(job, "variables"));
    ++jobs;
    std::size_t script_lines = 0;
    for (std::string_view key : {"before_script", "script", "after_script"}) {
      const auto* s = yaml::lookup(job, key);
      if (!s) continue;
      if (s->is_sequence()) {
        for (const auto& el : s->items)
          if (el.is_scalar()) {
            ++script_lines;
            scan_script_references(b, el.text);
          }
      } else if (s->is_scalar()) {
        ++script_lines;
        scan_script_references(b, s->text);
      }
    }
    std::string stage = "test";
    if (const auto* st = yaml::lookup(job, "stage"); st && st->is_scalar()) stage = st->text;
    std::string desc = "GitLab CI job in stage " + clip(stage, 60) + ", " +
                       counted(script_lines, "script line", "script lines") + ".";
    std::vector<std::string> needs;
    if (const auto* n = yaml::lookup(job, "needs")) {
      if (n->is_sequence()) {
        for (const auto& el : n->items) {
          if (el.is_scalar()) needs.push_back(el.text);
          else if (const auto* j = yaml::lookup(el, "job"); j && j->is_scalar()) needs.push_back(j->text);
        }
      } else if (n->is_scalar()) {
        needs.push_back(n->text);
      }
    }
    if (auto id = add_item(b, "pipeline", je.key, je.key, Lines{je.line, std::max(je.line, je.end_line)}, desc,
                           {"gitlab-ci", stage}))
      for (const auto& need : needs) add_edge(b, *id, need, "depends_on");
  }
  std::string summary = "GitLab CI pipeline with " + counted(jobs, "job", "jobs");
  if (!stages.empty()) summary += " in stages " + join_limited(stages, 8);
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

ParsedFile read_github_workflow(std::string_view, std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc || !doc->is_mapping()) return failure_record("pipeline", "github-workflow", "GitHub workflow", "it is not a YAML mapping");
  auto b = new_builder("pipeline", "github-workflow");
  if (const auto* n = yaml::lookup(*doc, "name"); n && n->is_scalar()) b.file.declared_name = clip(n->text, 120);
  std::vector<std::string> triggers = yaml::strings(yaml::lookup(*doc, "on"));
  ci_add_settings(b, yaml::lookup(*doc, "env"));
  std::size_t jobs = 0;
  if (const auto* jm = yaml::lookup(*doc, "jobs"); jm && jm->is_mapping()) {
    for (const auto& je : jm->entries) {
      if (!je.value.is_mapping()) continue;
      const yaml::Value& job = je.value;
      std::optional<std::string> runner;
      if (auto rs = yaml::strings(yaml::lookup(job, "runs-on")); !rs.empty()) runner = rs[0];
      const auto* steps = yaml::lookup(job, "steps");
      std::size_t step_count = steps && steps->is_sequence() ? steps->items.size() : 0;
      ci_add_settings(b, yaml::lookup(job, "env"));
      ++jobs;
      if (steps && steps->is_sequence()) {
        for (const auto& st : steps->items) {
          if (!st.is_mapping()) continue;
          if (const auto* run = yaml::lookup(st, "run"); run && run->is_scalar()) scan_script_references(b, run->text);
          if (const auto* uses = yaml::lookup(st, "uses"); uses && uses->is_scalar() && uses->text.size() >= 2 &&
                                                           uses->text.compare(0, 2, "./") == 0)
            add_reference(b, "", uses->text);
          ci_add_settings(b, yaml::lookup(st, "env"));
        }
      }
      std::optional<std::string> reusable;
      if (const auto* uses = yaml::lookup(job, "uses"); uses && uses->is_scalar()) {
        reusable = clip(uses->text, 120);
        if (uses->text.compare(0, 2, "./") == 0) add_reference(b, "", uses->text);
      }
      std::string name = je.key;
      if (const auto* n = yaml::lookup(job, "name"); n && n->is_scalar() && n->text.find("${{") == std::string::npos)
        name = n->text;
      std::string desc = "GitHub Actions job";
      if (runner) desc += " on " + clip(*runner, 60);
      if (reusable) desc += " calling reusable workflow " + *reusable;
      else desc += " with " + counted(step_count, "step", "steps");
      desc += ".";
      std::vector<std::string> tags{"github-actions"};
      if (runner) tags.push_back(clip(*runner, 60));
      if (auto id = add_item(b, "pipeline", je.key, name, Lines{je.line, std::max(je.line, je.end_line)}, desc, tags))
        for (const auto& need : yaml::strings(yaml::lookup(job, "needs"))) add_edge(b, *id, need, "depends_on");
    }
  }
  std::string summary = b.file.declared_name ? "GitHub Actions workflow \"" + *b.file.declared_name + "\"" : "GitHub Actions workflow";
  if (!triggers.empty()) summary += " triggered by " + join_limited(triggers, 6);
  summary += " with " + counted(jobs, "job", "jobs") + ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
