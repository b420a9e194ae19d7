#pragma once
// The planning source: scope cards, PRD sections with their acceptance
// criteria and their outline, and brainstorm questions, one node each.
#include "kg/sources/source.hpp"

namespace rez::sources {

class PlanningSource final : public RegisteredSource {
 public:
  PlanningSource() : RegisteredSource("planning") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// The outline numbers of sections of these levels: "1", "1.1", "1.2", "2".
std::vector<std::string> outline_numbers(const std::vector<std::uint8_t>& levels);

}  // namespace rez::sources
