#pragma once
// The comments source: one node per comment, linked to the project and to
// what the comment is about; a target that resolves to no node is a warning.
#include "kg/sources/source.hpp"

namespace rez::sources {

class CommentsSource final : public RegisteredSource {
 public:
  CommentsSource() : RegisteredSource("comments") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
