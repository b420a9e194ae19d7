#include "kg/sources/git.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/git_local.hpp"
#include "kg/sources/git_read.hpp"
#include "kg/walk/walk.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::sources {

namespace {

// Each local branch's node, its link to the project and, when `head_to`
// says so of its tip's hash, its link to that commit.
template <class HeadTo>
void git_add_branches(model::Batch& b, const std::vector<GitBranch>& branches, const std::string& project_id,
                      HeadTo&& head_to) {
  for (const auto& br : branches) {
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
    b.edges.push_back(plain_edge(id, "project:" + project_id, "part_of", "git"));
    if (head_to(br.hash)) b.edges.push_back(plain_edge(id, "commit:" + br.hash, "head", "git"));
  }
}

json::Value git_cursor(std::optional<std::string> newest) {
  json::Object cursor;
  cursor.push_back("newestSha", newest ? json::Value(std::move(*newest)) : json::Value());
  return json::Value(std::move(cursor));
}

}  // namespace

bool GitSource::applies(const SourceContext& cx) const { return has_repository(cx); }

Result<SourceOutput> GitSource::collect(const SourceContext& cx) const {
  if (!cx.repo) return fail("git: this project has no repository to index");
  const fs::path& repo = *cx.repo;
  std::optional<std::string> previous;
  if (cx.cursor && cx.cursor->get_object())
    if (const auto* s = cx.cursor->find("newestSha"); s && s->get_string()) previous = *s->get_string();
  const bool incremental = cx.mode == jobs::JobMode::Incremental;
  auto known = [&](const std::string& id) { return cx.has_node && cx.has_node(id); };
  // An incremental run whose HEAD has not moved since the cursor, with
  // every branch at HEAD: no commit is new and every tip is the newest
  // listed one, so the repository's files tell all without a git process.
  if (incremental && previous) {
    auto local = read_local_refs(repo);
    if (local && local->head == *previous &&
        std::all_of(local->branches.begin(), local->branches.end(),
                    [&](const GitBranch& br) { return br.hash == local->head; })) {
      auto scope = scope_of(cx);
      if (!scope) return std::unexpected(scope.error());
      const bool restricted = !scope->include.empty() || !scope->exclude.empty();
      SourceOutput out;
      git_add_branches(out.batch, local->branches, cx.project_id,
                       [&](const std::string& hash) { return !restricted || known("commit:" + hash); });
      out.cursor = git_cursor(previous);
      return out;
    }
  }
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
      // Only a document is named otherwise than "file:", so only a path of a
      // document's extension is tested as the walk would test it.
      const bool doc = walk::has_doc_extension(f) && [&] {
        auto entry = walk::classify_file(repo, f);
        return entry && entry->is_doc;
      }();
      const std::string target = (doc ? "doc:" : "file:") + f;
      if (known(target)) b.edges.push_back(plain_edge(id, target, "touched", "git"));
    }
  }

  auto& branches = *branches_read;
  if (!branches) {
    out.warnings.push_back("git: branches: " + branches.error().message);
  } else {
    git_add_branches(b, *branches, cx.project_id, [&](const std::string& hash) {
      for (const auto& c : *listed)
        if (c.hash == hash && (!restricted || emitted.contains(c.hash) || known("commit:" + c.hash))) return true;
      return false;
    });
  }
  if (!incremental) b.complete_for_source = "git";
  out.cursor = git_cursor(listed->empty() ? previous : std::optional<std::string>(listed->front().hash));
  return out;
}

}  // namespace rez::sources
