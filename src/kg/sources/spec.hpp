#pragma once
// The spec source: the project document's steps as step nodes with their
// completion, the knowledge blocks of each step as concept nodes, and their
// texts as chunks.
#include "kg/sources/source.hpp"

namespace rez::sources {

class SpecSource final : public RegisteredSource {
 public:
  SpecSource() : RegisteredSource("spec") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// Every text inside a value (lists and objects too), trimmed, blank ones
// left out, one per line.
void append_value_text(std::string& out, const json::Value& v);

}  // namespace rez::sources
