#pragma once
// The project source: the project's own node with its key facts and its
// briefing as text, and the projects it came from or produced as small
// reference nodes joined by "produces".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kg/sources/source.hpp"

namespace rez::sources {

class ProjectSource final : public RegisteredSource {
 public:
  ProjectSource() : RegisteredSource("project") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// The project's briefing: its own briefing.md when that holds any text,
// else one composed from the project document.
std::string project_briefing(const fs::path& root, const project::Project& p);
// The same with where it came from: `edited` when the person's own
// briefing.md (in the folder, docs/ or docs/text/) holds text that is not
// blank, answered byte for byte; else composed. Never fails.
struct Briefing {
  std::string text;
  bool edited = false;
};
Briefing current_briefing(const fs::path& root, const project::Project& p);
// The briefing composed from the project document alone:
// briefing_markdown over the project's house style.
std::string composed_briefing(const project::Project& p);
// {approved: [{title, body}] (the style guide's approved sections, in
// order), pending: the number still proposed}; rejected ones count nowhere.
json::Value house_style_summary(const project::Project& p);
// The briefing page: title, summary, the fixed introduction, where the
// decisions are, the approved house style and what is still proposed (read
// from `style`, any JSON value), the stack, the steps and how to work here.
// Nothing is escaped.
std::string briefing_markdown(const project::Project& p, const json::Value& style);

// The projects a plan links to that exist (planning's plan_links rows, in
// record order): the project source joins a plan to them. The composition
// installs planning's reader; without one a plan's node is joined to none.
struct PlanLinked {
  std::string project, title;
};
using PlanLinksReader = std::function<std::vector<PlanLinked>(const fs::path& root, std::string_view plan_id)>;
void set_plan_links_reader(PlanLinksReader reader);

}  // namespace rez::sources
