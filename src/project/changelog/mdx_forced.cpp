/*
 * Looks in a write's body for a forced MDX flag and, when it is set, appends one journal entry
 * carrying the path and the number of problems.
 */
#include "project/changelog/mdx_forced.hpp"

#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"

namespace rez::api {

void note_forced_mdx(const state::ControlPlaneState& st, std::string_view project_id, const json::Value& body,
                     std::string_view path) {
  const json::Value* mdx = body.find("mdx");
  if (!mdx) return;
  const json::Value* forced = mdx->find("forced");
  // Just the JSON boolean true counts; a 1 or the text "true" journals nothing.
  if (!forced || !forced->is_bool() || !forced->as_bool()) return;
  // Stays 0 when problems is absent or is not a list.
  std::uint64_t problems = 0;
  if (const json::Value* p = mdx->find("problems"))
    if (const json::Array* a = p->get_array()) problems = a->size();
  json::Object args;
  args.push_back("path", std::string(path));
  args.push_back("problems", problems);
  // The answer of the write does not depend on its journal entry.
  (void)changelog::append(st.root, project_id, "mdx_forced", json::Value(std::move(args)));
}

}  // namespace rez::api
