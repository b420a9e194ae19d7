#pragma once
// The tasks source: one node and one chunk per task (questions left out),
// edges to the project, parent task, spec step, requirements document,
// evidence commits and files, and the dependencies between tasks.
#include "kg/sources/source.hpp"

namespace rez::sources {

class TasksSource final : public RegisteredSource {
 public:
  TasksSource() : RegisteredSource("tasks") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

}  // namespace rez::sources
