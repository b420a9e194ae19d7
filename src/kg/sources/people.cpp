/*
 * Gathers the people seen in a project's commits and tasks and gives each one a node. Commits are
 * read first, then tasks; both passes turn a name and email into a key through person_key, lay
 * edges to the commit or task, and add to the counts under that key. A last pass over the sorted
 * keys writes the nodes and chunks from those finished counts, and the batch is sent as the
 * source's complete output.
 */
#include "kg/sources/people.hpp"

#include <algorithm>
#include <map>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/git_read.hpp"
#include "project/collections/load.hpp"

namespace rez::sources {

namespace {

struct PeopleTally {
  std::uint64_t tasks = 0;
};

}  // namespace

// Gives texts such as "1 commit, 2 assigned tasks"; the last part is left off when there is no
// last commit.
std::string people_counts(std::uint64_t commits, std::uint64_t tasks, std::string_view last) {
  std::string out = std::to_string(commits) + (commits == 1 ? " commit" : " commits") + ", " + std::to_string(tasks) +
                    (tasks == 1 ? " assigned task" : " assigned tasks");
  if (!last.empty()) out += ", last commit " + std::string(last);
  return out;
}

Result<SourceOutput> PeopleSource::collect(const SourceContext& cx) const {
  PeopleMap people;
  std::map<std::string, PeopleTally> tally;
  model::Batch b;
  if (cx.repo) {
    auto commits = git_log(*cx.repo, 500);
    // A log that can't be read leaves out the commits without failing the run, and tasks are still
    // gathered.
    if (commits) {
      for (const auto& c : *commits) {
        // Author and co-authors alike get an authored edge and a counted commit.
        std::vector<std::pair<std::string, std::string>> who{{c.author, c.email}};
        for (const auto& [key, value] : c.trailers)
          if (key == "co-authored-by") who.push_back(parse_name_email(value));
        for (const auto& [name, email] : who) {
          auto key = person_key(people, name, email);
          b.edges.push_back(people_edge("person:" + key, "commit:" + c.hash, "authored"));
          Person& p = people.at(key);
          ++p.commits;
          // Keeps the greatest time, so the order of the commits doesn't matter.
          if (c.when > p.last_seen) p.last_seen = c.when;
        }
      }
    }
  }
  const auto kinds = load_task_kinds(cx);
  if (auto tasks = collections::load_tasks_cached(cx.root, cx.project_id)) {
    for (const auto& rec : **tasks) {
      const auto& t = rec->task;
      const std::string node = task_kind_of(kinds, t.id) + ":" + t.id;
      if (t.assignee && !text::trim(*t.assignee).empty()) {
        auto key = person_key(people, *t.assignee, "");
        b.edges.push_back(people_edge("person:" + key, node, "assigned"));
        ++tally[key].tasks;
      }
      // Reviews make edges but don't add to the tasks count, which is for assignments only.
      if (t.review) {
        for (const auto* seat : {&t.review->agent, &t.review->human}) {
          if (!*seat || !(*seat)->reviewer || text::trim(*(*seat)->reviewer).empty()) continue;
          auto key = person_key(people, *(*seat)->reviewer, "");
          b.edges.push_back(people_edge("person:" + key, node, "reviewed"));
        }
      }
    }
  }
  const std::string at = time::now_rfc3339();
  std::vector<std::string> keys = people.order;
  // Sorting makes the node order independent of who was met first.
  std::sort(keys.begin(), keys.end());
  std::vector<model::Edge> edges = std::move(b.edges);
  b.edges.clear();
  for (const auto& key : keys) {
    const Person& p = people.by_key[key];
    // Someone without assigned tasks has no entry yet, and the lookup adds one at 0.
    const std::uint64_t tasks = tally[key].tasks;
    const bool agent = is_agent_author(p.name, p.email);
    model::Node n;
    n.id = "person:" + key;
    n.kind = "person";
    n.title = p.name;
    if (!p.email.empty()) n.props.push_back("email", p.email);
    n.props.push_back("agent", agent);
    n.props.push_back("commits", p.commits);
    n.props.push_back("tasks", tasks);
    if (!p.last_seen.empty()) n.props.push_back("last", p.last_seen);
    n.source = "people";
    json::Object origin;
    origin.push_back("person", key);
    n.origin = json::Value(std::move(origin));
    n.updated_at = p.last_seen.empty() ? at : p.last_seen;
    std::string text = chunk_header("person", p.name) + p.name + (agent ? " (an agent)" : "") + "\n" +
                       people_counts(p.commits, tasks, p.last_seen);
    b.chunks.push_back(node_chunk(n.id, 0, std::move(text)));
    b.nodes.push_back(std::move(n));
  }
  b.edges = std::move(edges);
  return complete_output(std::move(b), "people", at);
}

}  // namespace rez::sources
