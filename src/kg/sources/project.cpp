#include "kg/sources/project.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/artifacts_files.hpp"
#include "project/project_store/project.hpp"

namespace rez::sources {

namespace {

std::shared_mutex g_plan_links_lock;
PlanLinksReader g_plan_links;

std::vector<PlanLinked> plan_links_of(const fs::path& root, std::string_view plan_id) {
  std::shared_lock lock(g_plan_links_lock);
  if (!g_plan_links) return {};
  return g_plan_links(root, plan_id);
}

void project_add_related(model::Batch& b, const std::string& other, const std::string& title, std::string from,
                         std::string to, const std::string& at) {
  model::Node n;
  n.id = "project:" + other;
  n.kind = "project";
  n.title = title;
  n.props.push_back("elsewhere", true);
  n.source = "project";
  json::Object origin;
  origin.push_back("project", other);
  n.origin = json::Value(std::move(origin));
  n.updated_at = at;
  b.nodes.push_back(std::move(n));
  b.edges.push_back(plain_edge(std::move(from), std::move(to), "produces", "project"));
}

// The briefing document at `rel` under the project's folder: a regular
// file read as every artifact is (no link followed, at most the artifact
// read cap), or none.
std::optional<std::string> project_read_plain(const fs::path& root, const std::string& id,
                                              std::vector<std::string> rel) {
  std::string shown;
  for (const auto& part : rel) shown += (shown.empty() ? "" : "/") + part;
  auto body = project::artifact_files::read_capped(
      project::artifact_files::Place{root, root / id, std::move(rel), std::move(shown)}, project::kArtifactReadCap);
  if (!body || !*body) return std::nullopt;
  return std::move(**body);
}

}  // namespace

Briefing current_briefing(const fs::path& root, const project::Project& p) {
  for (const auto& rel : {std::vector<std::string>{"briefing.md"}, std::vector<std::string>{"docs", "briefing.md"},
                          std::vector<std::string>{"docs", "text", "briefing.md"}}) {
    if (auto body = project_read_plain(root, p.meta.id, rel); body && !text::trim(*body).empty())
      return {std::move(*body), true};
  }
  return {composed_briefing(p), false};
}

std::string project_briefing(const fs::path& root, const project::Project& p) {
  return current_briefing(root, p).text;
}

std::string composed_briefing(const project::Project& p) {
  std::string out = "# " + p.meta.title + "\n";
  if (p.meta.summary && !p.meta.summary->empty()) out += "\n" + *p.meta.summary + "\n";
  if (!p.meta.domain.empty()) out += "\nDomain: " + p.meta.domain + "\n";
  if (p.meta.project_type) out += "Type: " + *p.meta.project_type + "\n";
  for (const auto& step : p.steps) out += "\n## " + step.title + "\n";
  return out;
}

Result<SourceOutput> ProjectSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string self = "project:" + cx.project_id;
  model::Batch b;
  if (!cx.project) return complete_output(std::move(b), "project", at);
  const auto& meta = cx.project->meta;

  model::Node n;
  n.id = self;
  n.kind = "project";
  n.title = meta.title;
  n.summary = meta.summary.value_or("");
  if (!meta.domain.empty()) n.props.push_back("domain", meta.domain);
  if (meta.project_type) n.props.push_back("typeId", *meta.project_type);
  if (meta.repo) n.props.push_back("repo", *meta.repo);
  if (meta.template_ref) n.props.push_back("template", json::to_value(*meta.template_ref));
  n.props.push_back("version", meta.version);
  if (meta.preview_url) n.props.push_back("previewUrl", *meta.preview_url);
  n.source = "project";
  n.origin = json::Value(json::Object{});
  n.updated_at = at;
  b.nodes.push_back(std::move(n));
  b.chunks.push_back(node_chunk(self, 0, chunk_header("project", meta.title) + project_briefing(cx.root, *cx.project)));

  if (meta.plan && meta.plan->plan_id != cx.project_id) {
    const auto& plan = meta.plan->plan_id;
    auto loaded = project::get(cx.root, plan);
    project_add_related(b, plan, loaded ? loaded->meta.title : plan, "project:" + plan, self, at);
  }
  if (meta.project_type && *meta.project_type == "plan") {
    for (const auto& l : plan_links_of(cx.root, cx.project_id)) {
      if (l.project == cx.project_id) continue;
      project_add_related(b, l.project, l.title, self, "project:" + l.project, at);
    }
  }
  return complete_output(std::move(b), "project", at);
}

void set_plan_links_reader(PlanLinksReader reader) {
  std::unique_lock lock(g_plan_links_lock);
  g_plan_links = std::move(reader);
}

}  // namespace rez::sources
