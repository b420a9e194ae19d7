// Dockerfiles (build stages, base images, exposed ports, declared variables,
// copied-in local files) and Docker Compose files (one item per service,
// "depends_on" edges between them).
#include <algorithm>

#include "app_scan/parsers/internal.hpp"
#include "app_scan/yaml/yaml.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

std::string_view docker_before(std::string_view s, char c) { return s.substr(0, s.find(c)); }

}  // namespace

ParsedFile read_dockerfile(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  std::string folder = before_last_slash(path);
  std::vector<std::string> instructions;
  std::string pending;
  bool has_pending = false;
  for (const auto& raw : lines) {
    std::string_view t = text::trim(raw);
    if (t.empty() || t[0] == '#') continue;
    if (t.back() == '\\') {
      pending += t.substr(0, t.size() - 1);
      pending += ' ';
      has_pending = true;
      continue;
    }
    instructions.push_back(pending + std::string(t));
    pending.clear();
    has_pending = false;
  }
  if (has_pending) instructions.push_back(pending);
  auto b = new_builder("service", "dockerfile");
  std::vector<std::string> bases, stages, ports;
  std::size_t froms = 0;
  for (const auto& ins : instructions) {
    std::string_view s(ins);
    auto words_all = split_words(s);
    if (words_all.empty()) continue;
    std::string keyword = text::ascii_upper(words_all[0]);
    std::string_view args = text::trim(s.substr(words_all[0].data() + words_all[0].size() - s.data()));
    auto words = split_words(args);
    if (keyword == "FROM") {
      ++froms;
      if (!words.empty()) push_unique(bases, clip(words[0], 100));
      if (words.size() >= 3 && text::ascii_lower(words[1]) == "as") push_unique(stages, clip(words[2], 60));
    } else if (keyword == "ENV") {
      if (words.empty()) continue;
      if (words[0].find('=') != std::string_view::npos) {
        for (auto w : words)
          if (w.find('=') != std::string_view::npos) add_setting(b, docker_before(w, '='));
      } else {
        add_setting(b, words[0]);
      }
    } else if (keyword == "ARG") {
      if (!words.empty()) add_setting(b, docker_before(words[0], '='));
    } else if (keyword == "EXPOSE") {
      for (auto w : words) {
        std::string_view port = docker_before(w, '/');
        if (port.empty() || port.find('$') != std::string_view::npos) continue;
        push_unique(ports, clip(port, 20));
      }
    } else if (keyword == "COPY" || keyword == "ADD") {
      if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.substr(0, 7) == "--from="; })) continue;
      if (args.substr(0, 2) == "<<") continue;
      std::vector<std::string> entries;
      if (args.substr(0, 1) == "[") {
        if (auto v = json::parse(args); v && v->is_array())
          for (const auto& e : v->as_array())
            if (e.is_string()) entries.push_back(e.as_string());
      } else {
        for (auto w : words) entries.emplace_back(w);
      }
      if (entries.size() >= 2)
        for (std::size_t i = 0; i + 1 < entries.size(); ++i)
          if (entries[i].find("://") == std::string::npos) add_reference(b, folder, entries[i]);
    }
  }
  std::string summary = "Dockerfile with " + counted(froms, "build stage", "build stages");
  if (!stages.empty()) summary += " (" + join_limited(stages, 6) + ")";
  if (!bases.empty()) summary += " from " + join_limited(bases, 6);
  if (!ports.empty()) summary += "; exposes " + std::string(ports.size() == 1 ? "port" : "ports") + " " + join_limited(ports, 8);
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

ParsedFile read_compose(std::string_view path, std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc || !doc->is_mapping()) return failure_record("service", "compose", "Docker Compose file", "it is not a YAML mapping");
  std::string folder = before_last_slash(path);
  auto b = new_builder("service", "compose");
  if (const auto* n = yaml::lookup(*doc, "name"); n && n->is_scalar()) b.file.declared_name = clip(n->text, 80);
  std::vector<std::string> added;
  if (const auto* services = yaml::lookup(*doc, "services"); services && services->is_mapping()) {
    for (const auto& se : services->entries) {
      if (!se.value.is_mapping()) continue;
      const yaml::Value& svc = se.value;
      std::optional<std::string> image, built_from;
      if (const auto* im = yaml::lookup(svc, "image"); im && im->is_scalar()) image = clip(im->text, 100);
      if (const auto* build = yaml::lookup(svc, "build")) {
        std::optional<std::string> context;
        if (build->is_scalar()) context = build->text;
        else if (build->is_mapping()) {
          const auto* c = yaml::lookup(*build, "context");
          context = c && c->is_scalar() ? c->text : ".";
        }
        if (context) {
          add_reference(b, folder, *context);
          built_from = clip(*context, 100);
          if (build->is_mapping())
            if (const auto* df = yaml::lookup(*build, "dockerfile"); df && df->is_scalar()) {
              std::string ctx = *context;
              while (!ctx.empty() && ctx.back() == '/') ctx.pop_back();
              add_reference(b, folder, ctx + "/" + df->text);
            }
        }
      }
      std::vector<std::string> ports;
      if (const auto* pl = yaml::lookup(svc, "ports"); pl && pl->is_sequence()) {
        for (const auto& p : pl->items) {
          if (p.is_mapping()) {
            const auto* target = yaml::lookup(p, "target");
            if (!target || !target->is_scalar()) continue;
            const auto* published = yaml::lookup(p, "published");
            ports.push_back(published && published->is_scalar() ? published->text + ":" + target->text : target->text);
          } else if (p.is_scalar()) {
            ports.push_back(clip(p.text, 40));
          }
        }
      }
      if (const auto* env = yaml::lookup(svc, "environment")) {
        if (env->is_sequence()) {
          for (const auto& e : env->items)
            if (e.is_scalar()) add_setting(b, docker_before(e.text, '='));
        } else if (env->is_mapping()) {
          for (const auto& e : env->entries) add_setting(b, e.key);
        }
      }
      for (const auto& f : yaml::strings(yaml::lookup(svc, "env_file"))) add_reference(b, folder, f);
      std::string desc = "Docker Compose service";
      if (image) desc += " from image " + *image;
      if (built_from) desc += " built from " + *built_from;
      if (!ports.empty()) desc += ", ports " + join_limited(ports, 6);
      desc += ".";
      std::vector<std::string> tags{"docker"};
      if (image) {
        std::string_view shortname = *image;
        if (auto sl = shortname.rfind('/'); sl != std::string_view::npos) shortname = shortname.substr(sl + 1);
        shortname = docker_before(shortname, ':');
        if (!shortname.empty()) tags.emplace_back(shortname);
      }
      if (auto id = add_item(b, "service", se.key, se.key, Lines{se.line, std::max(se.line, se.end_line)}, desc, tags)) {
        added.push_back(*id);
        for (const auto& dep : yaml::strings(yaml::lookup(svc, "depends_on"))) add_edge(b, *id, dep, "depends_on");
      }
    }
  }
  std::string summary = "Docker Compose file with " + counted(added.size(), "service", "services");
  if (!added.empty()) summary += " (" + join_limited(added, 8) + ")";
  if (const auto* v = yaml::lookup(*doc, "volumes"); v && v->is_mapping() && !v->entries.empty())
    summary += ", " + counted(v->entries.size(), "volume", "volumes");
  if (const auto* n = yaml::lookup(*doc, "networks"); n && n->is_mapping() && !n->entries.empty())
    summary += ", " + counted(n->entries.size(), "network", "networks");
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
