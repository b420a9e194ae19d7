#pragma once
// The runs source: the run scripts the repository's manifests and its own
// run file offer, one run node each, part of the project.
#include "kg/sources/source.hpp"

namespace rez::sources {

class RunsSource final : public RegisteredSource {
 public:
  RunsSource() : RegisteredSource("runs") {}
  bool applies(const SourceContext& cx) const override;
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
