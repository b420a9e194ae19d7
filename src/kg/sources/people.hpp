#pragma once
// The people source: the authors and co-authors of the repository's recent
// commits, the assignees of the project's tasks and their reviewers, one
// node each, linked to what they authored, are assigned to or reviewed.
#include "kg/sources/source.hpp"

namespace rez::sources {

class PeopleSource final : public RegisteredSource {
 public:
  PeopleSource() : RegisteredSource("people") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// "3 commits, 1 assigned task, last commit <when>".
std::string people_counts(std::uint64_t commits, std::uint64_t tasks, std::string_view last);

}  // namespace rez::sources
