#pragma once
// The memory source: the workspace's memory notes of this project's scope
// as note nodes. No note store is kept in this build, so every run sends
// the empty batch that removes the notes of earlier runs.
#include "kg/sources/source.hpp"

namespace rez::sources {

class MemorySource final : public RegisteredSource {
 public:
  MemorySource() : RegisteredSource("memory") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
