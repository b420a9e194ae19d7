#pragma once
// The git source: the newest commits of the checked-out history as commit
// nodes with the files they touched, and the local branches with their
// tips. Its cursor keeps the newest hash, so an incremental run emits only
// the commits made since.
#include "kg/sources/source.hpp"

namespace rez::sources {

// The commits the git source reads per run.
inline constexpr std::size_t kGitPage = 200;

class GitSource final : public RegisteredSource {
 public:
  GitSource() : RegisteredSource("git") {}
  bool applies(const SourceContext& cx) const override;
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
