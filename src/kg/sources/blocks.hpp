#pragma once
// The small decisions several sources share: a task's node kind and id, the
// node a reference text points to, a collection's node kind, commit-hash and
// person-key rules, clipped texts, and the edges of the people and records
// sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kg/kg_scope/kg_scope.hpp"
#include "kg/sources/source.hpp"
#include "zid/model/model.hpp"

namespace rez::registry {
struct Registry;
}
namespace rez::project {
struct CollectionSpec;
}
namespace rez::v2_tasks {
struct Task;
}

namespace rez::sources {

// Task id to node kind ("epic", "story" or "task").
using TaskKindIndex = std::unordered_map<std::string, std::string>;

// "epic" and "story" as written (case counts); anything else is "task".
std::string task_kind(const v2_tasks::Task& t);
std::string task_kind(std::string_view kind);
// kind ":" id.
std::string task_node_id(const v2_tasks::Task& t);
// Every task of the context's project; an unreadable store gives none.
TaskKindIndex load_task_kinds(const SourceContext& cx);
// The indexed kind, "task" for an id not in the index.
std::string task_kind_of(const TaskKindIndex& index, std::string_view id);

// The collection holding a record id: fixed prefixes first, then the spec
// whose id and "_" is the longest prefix of the record id.
std::optional<std::string> collection_of_id(const std::vector<project::CollectionSpec>& specs,
                                            std::string_view record_id);
// The node kind of a collection's records.
std::string collection_kind(const registry::Registry& kinds, std::string_view collection);
// "project", "rec:<id>", "step:<id>" or "blk:<id>" to a node id; none for
// anything it cannot place.
std::optional<std::string> resolve_ref(const project::Project& p, std::string_view project_id,
                                       const registry::Registry& kinds,
                                       const std::vector<project::CollectionSpec>& specs,
                                       const TaskKindIndex& tasks, std::string_view ref);

// 7 to 40 hexadecimal digits.
bool is_commit_hash(std::string_view text);

// A person the people source gathers.
struct Person {
  std::string name;
  std::string email;
  std::uint64_t commits = 0;
  std::string first_seen, last_seen;  // RFC 3339, empty when unknown
};
// Keys in the order they were first met.
struct PeopleMap {
  std::vector<std::string> order;
  std::unordered_map<std::string, Person> by_key;
  Person& at(const std::string& key);
};

// The e-mail trimmed, unbracketed and ASCII-lower-cased when it holds "@";
// else "name:" and the name's slug ("unknown" when it gives none).
std::string owner_key(std::string_view name, std::string_view email_or_login);
// The key of a person, adding the entry when it is new and filling its
// empty name and e-mail.
std::string person_key(PeopleMap& people, std::string_view name, std::string_view email_or_login);

// Trimmed, and cut to 500 characters and "…" when longer.
// The project's graph scope: the job's, else worked out from the project
// list.
Result<kg_scope::GraphScope> scope_of(const SourceContext& cx);

std::string clip_text(std::string_view text);

model::Edge people_edge(std::string from, std::string to, std::string rel);
model::Edge part_of_edge(std::string from, std::string to);
// An edge with weight 1.0, empty props and the given source.
model::Edge plain_edge(std::string from, std::string to, std::string rel, std::string_view source);

// Whether the context names a repository folder.
bool has_repository(const SourceContext& cx);

// The header line of a chunk: "[kind · title · k=v ...]" and a line feed.
std::string chunk_header(std::string_view kind, std::string_view title,
                         const std::vector<std::pair<std::string, std::string>>& pairs = {});
// A chunk of a node: empty id and hash, empty meta.
model::Chunk node_chunk(std::string node_id, std::uint32_t ord, std::string text);
// {"kind": kind, "id": id}.
json::Value origin_of(std::string_view kind, std::string_view id);
// {"at": at}: the cursor of a source that rebuilds its whole set.
json::Value at_cursor(std::string_view at);
// The output of a source that rebuilds its whole set: the batch complete
// for the source, the cursor {"at": at}.
SourceOutput complete_output(model::Batch batch, std::string_view source, std::string_view at);

}  // namespace rez::sources
