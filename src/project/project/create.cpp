/*
 * Makes a project from an id, a title and an optional type. The id is checked before it goes into
 * the lock's name, and the record is saved before the journal entry and the event, so neither
 * speaks of a project that was not stored.
 */
#include "project/project/create.hpp"

#include <algorithm>
#include <utility>

#include "service/bus/bus.hpp"
#include "project/changelog/changelog.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project/engine_hooks.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"

namespace rez::project {

namespace fs = std::filesystem;

Result<Project> create(const fs::path& root, std::string_view id, std::string_view title,
                       const std::optional<std::string>& type) {
  if (auto ok = validate_id(id); !ok) return std::unexpected(ok.error());
  // The existence test and the first store are one step towards other
  // creations of this id: they wait on one lock per id.
  auto lock = locks::write_lock_waiting(root, "", "new project " + std::string(id));
  // `lock` stays in scope to the end of the function, so the existence test and the save below are
  // both made under it.
  if (lock.refused()) return fail(lock.refusal());
  auto there = exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (*there) return fail("project '" + std::string(id) + "' already exists");

  Project p = new_record(std::string(id), std::string(title), type);
  p.ai.skills = skills::bank_slugs();
  const auto ids = mcp_server_ids(root);
  // "n8n" joins the starting list only when it is among the server ids of this root; push_back
  // puts it last, hence the sort.
  if (std::find(ids.begin(), ids.end(), "n8n") != ids.end()) {
    p.ai.mcp.push_back("n8n");
    std::sort(p.ai.mcp.begin(), p.ai.mcp.end());
  }
  if (auto saved = save(root, p); !saved) return std::unexpected(saved.error());

  json::Object args;
  args.push_back("id", p.meta.id);
  args.push_back("title", p.meta.title);
  // The type is read without a test, so new_record has to fill it in even when the caller gave
  // none.
  args.push_back("type", *p.meta.project_type);
  if (auto j = changelog::append(root, id, "project_create", json::Value(std::move(args))); !j)
    return std::unexpected(j.error());
  bus::publish_projects_changed();
  return p;
}


}  // namespace rez::project
