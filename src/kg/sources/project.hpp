#pragma once
// The project source: the project's own node with its key facts and its
// briefing as text, and the projects it came from or produced as small
// reference nodes joined by "produces".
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

}  // namespace rez::sources
