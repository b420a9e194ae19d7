#pragma once
// The features source: a project's feature tree mirrored into the graph,
// one node and one chunk per feature record, with edges to the project, the
// parent, the tasks, PRD sections and commits it names, the code it is made
// of, the places it realizes and the people who changed it. The
// composition hands it to the graph's pipeline (kg_jobs::set_features_source).
#include "kg/sources/source.hpp"

namespace rez::sources {

class FeaturesSource final : public RegisteredSource {
 public:
  FeaturesSource() : RegisteredSource("features") {}
  // Whether the collections that apply to the project declare "features".
  bool applies(const SourceContext& cx) const override;
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// The one shared instance.
const Source& features_source();

}  // namespace rez::sources
