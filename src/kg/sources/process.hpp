#pragma once
// The process source: the stages of the project's process as they stand,
// its declared checks and their runs. The process status it reads is not
// part of this build yet, so every run sends the empty batch that removes
// what earlier runs left.
#include "kg/sources/source.hpp"

namespace rez::sources {

class ProcessSource final : public RegisteredSource {
 public:
  ProcessSource() : RegisteredSource("process") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
