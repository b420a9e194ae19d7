#include "kg/sources/git.hpp"

#include <unordered_set>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/git_read.hpp"
#include "kg/walk/walk.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::sources {

bool GitSource::applies(const SourceContext& cx) const { return has_repository(cx); }

Result<SourceOutput> GitSource::collect(const SourceContext& cx) const {
  if (!cx.repo) return fail("git: this project has no repository to index");
  const fs::path& repo = *cx.repo;
  // The page is asked for as it is used: no cap kept elsewhere decides how
  // many commits one job reads. One git process reads them all, each with
  // its message and files; a second lists the branches at the same time.
  std::optional<Result<std::vector<GitCommit>>> log_read;
  std::optional<Result<std::vector<GitBranch>>> branches_read;
  parallel::for_each_index(2, [&](std::size_t i) {
    if (i == 0) log_read = git_log(repo, kGitPage, GitDetail::MessageAndFiles);
    else branches_read = git_branches(repo);
  });
  auto& listed = *log_read;
  if (!listed) return std::unexpected(listed.error());
  std::optional<std::string> previous;
  if (cx.cursor && cx.cursor->get_object())
    if (const auto* s = cx.cursor->find("newestSha"); s && s->get_string()) previous = *s->get_string();
  const bool incremental = cx.mode == jobs::JobMode::Incremental;
  std::size_t emit = listed->size();
  if (incremental && previous)
    for (std::size_t i = 0; i < listed->size(); ++i)
      if ((*listed)[i].hash == *previous) {
        emit = i;
        break;
      }
  auto scope = scope_of(cx);
  if (!scope) return std::unexpected(scope.error());
  const bool restricted = !scope->include.empty() || !scope->exclude.empty();
  auto known = [&](const std::string& id) { return cx.has_node && cx.has_node(id); };

  SourceOutput out;
  auto& b = out.batch;
  std::unordered_set<std::string> emitted;
  for (std::size_t i = 0; i < emit; ++i) {
    const auto& c = (*listed)[i];
    if (restricted) {
      bool any = false;
      for (const auto& f : c.files) any = any || kg_scope::allows(*scope, f);
      if (!any) continue;
    }
    emitted.insert(c.hash);
    const std::string id = "commit:" + c.hash;
    model::Node n;
    n.id = id;
    n.kind = "commit";
    n.title = c.subject;
    n.props.push_back("author", c.author);
    n.props.push_back("when", c.when);
    n.props.push_back("short", c.short_hash);
    json::Array refs;
    for (const auto& r : c.refs) refs.emplace_back(r);
    n.props.push_back("refs", json::Value(std::move(refs)));
    n.props.push_back("detail", true);
    json::Object origin;
    origin.push_back("sha", c.hash);
    n.origin = json::Value(std::move(origin));
    n.source = "git";
    n.updated_at = time::now_rfc3339();
    std::string text = chunk::context_header("commit", c.subject, {{"sha", c.short_hash}}) + c.subject;
    if (!c.message.empty() && c.message != text::trim(c.subject)) text += "\n\n" + c.message;
    b.nodes.push_back(std::move(n));
    b.chunks.push_back(node_chunk(id, 0, std::move(text)));
    for (const auto& f : c.files) {
      if (!kg_scope::allows(*scope, f)) continue;
      auto entry = walk::classify_file(repo, f);
      const std::string target = (entry && entry->is_doc ? "doc:" : "file:") + f;
      if (known(target)) b.edges.push_back(plain_edge(id, target, "touched", "git"));
    }
  }

  auto& branches = *branches_read;
  if (!branches) {
    out.warnings.push_back("git: branches: " + branches.error().message);
  } else {
    for (const auto& br : *branches) {
      if (br.remote) continue;
      const std::string id = "branch:" + br.name;
      model::Node n;
      n.id = id;
      n.kind = "branch";
      n.title = br.name;
      n.props.push_back("current", br.current);
      if (!br.upstream.empty()) n.props.push_back("upstream", br.upstream);
      n.origin = json::Value(json::Object{});
      n.source = "git";
      n.updated_at = time::now_rfc3339();
      b.nodes.push_back(std::move(n));
      b.edges.push_back(plain_edge(id, "project:" + cx.project_id, "part_of", "git"));
      for (const auto& c : *listed) {
        if (c.hash != br.hash) continue;
        if (!restricted || emitted.contains(c.hash) || known("commit:" + c.hash)) {
          b.edges.push_back(plain_edge(id, "commit:" + c.hash, "head", "git"));
          break;
        }
      }
    }
  }
  if (!incremental) b.complete_for_source = "git";
  json::Object cursor;
  if (!listed->empty()) {
    cursor.push_back("newestSha", listed->front().hash);
  } else {
    cursor.push_back("newestSha", previous ? json::Value(*previous) : json::Value());
  }
  out.cursor = json::Value(std::move(cursor));
  return out;
}

}  // namespace rez::sources
