/*
 * Owns the one instance of each source and hands them out as a fixed list, which find searches by
 * id. The order of the list is the order of the run, so a new source needs both a static here and
 * a place in that list.
 */
#include "kg/sources/all.hpp"

#include <vector>

#include "kg/sources/agents.hpp"
#include "kg/sources/attachments.hpp"
#include "kg/sources/comments.hpp"
#include "kg/sources/docs.hpp"
#include "kg/sources/git.hpp"
#include "kg/sources/graph_files.hpp"
#include "kg/sources/history.hpp"
#include "kg/sources/memory.hpp"
#include "kg/sources/people.hpp"
#include "kg/sources/planning.hpp"
#include "kg/sources/process.hpp"
#include "kg/sources/project.hpp"
#include "kg/sources/records.hpp"
#include "kg/sources/runs.hpp"
#include "kg/sources/spec.hpp"
#include "kg/sources/tasks.hpp"

namespace rez::sources {

std::span<const Source* const> all() {
  // Function statics are built on the first call, once even with several threads, and live until
  // the program ends. The returned span and its pointers therefore stay valid for callers that
  // keep them.
  static const ProjectSource project;
  static const SpecSource spec;
  static const TasksSource tasks;
  static const PlanningSource planning;
  static const RecordsSource records;
  static const CommentsSource comments;
  static const AttachmentsSource attachments;
  static const MemorySource memory;
  static const ProcessSource process;
  static const RunsSource runs;
  static const HistorySource history;
  static const DocsSource docs;
  static const GitSource git;
  static const PeopleSource people;
  static const AgentsSource agents;
  static const GraphFilesSource graph_files;  // last: it replays what the others' files hold
  static const std::vector<const Source*> list{&project, &spec,  &tasks, &planning, &records, &comments,
                                               &attachments, &memory, &process, &runs,  &history, &docs,  &git,      &people,  &agents, &graph_files};
  return list;
}

const Source* find(std::string_view id) {
  // A plain scan is enough for a list this short.
  for (const auto* s : all())
    if (s->id() == id) return s;
  return nullptr;
}

}  // namespace rez::sources
