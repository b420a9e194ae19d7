#pragma once
// The history source: the project's recent changelog as event nodes (linked
// to what each action changed when the graph holds it), the agent sessions
// whose folder lies in the project, and its hand-off notes.
#include "kg/sources/source.hpp"

namespace rez::sources {

class HistorySource final : public RegisteredSource {
 public:
  HistorySource() : RegisteredSource("history") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// The event title of a changelog entry: the tool and the first text of its
// id, name, path, stage or collection argument.
std::string history_event_title(std::string_view tool, const json::Value& args);
// The node an action changed, when the graph holds it.
std::optional<std::string> history_target(std::string_view tool, const json::Value& args, const SourceContext& cx);

// The first word of a hand-off's summary shaped <prefix>_<number> whose node
// <prefix>:<word> the graph holds.
std::optional<std::string> history_mention(std::string_view summary, const SourceContext& cx);

}  // namespace rez::sources
