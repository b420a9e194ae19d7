#pragma once
// The feature side of a task's knowledge update: the project's features
// linked through the feature linker, the new files of the task's commits
// added to the task's leaf features, and those features' status set from
// their tasks, written through the feature tree's one writer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "orchestration/task_loop/task_loop.hpp"

namespace rez::v2_tasks {
struct Task;
}

namespace rez::task_loop {

// One commit as the pass reads it: its hash, its `task` trailers' values and
// the files it changed, in git's order.
struct PassCommit {
  std::string hash;
  std::vector<std::string> task_trailers;
  std::vector<std::string> files;
};

// The files of the task's commits, newest commit first, each once: a commit
// is the task's when one of the task's commit references of 7 or more
// characters (trimmed, lower-cased) begins its hash, or a `task` trailer
// lists the task id among its comma-separated items.
std::vector<std::string> task_files(const std::vector<PassCommit>& commits, const std::vector<std::string>& refs,
                                    std::string_view task_id);

// Whether a path may become a feature's part by the pass: no lock file,
// changelog, licence or readme, no dot-file, Markdown or snapshot, no test,
// spec or generated name, nothing under a docs, test or fixtures folder.
bool pass_part_file(std::string_view path);

struct FeaturePass {
  json::Value links;     // the linker's report: tasks, prd, commits, nodes, skipped?
  json::Array features;  // {id, title, partsAdded, status}, in feature order
  json::Array skipped;   // ids of the features whose update was refused
};

// The pass for one task, as it stands after its status step. A failure of
// the linker, of reading the features or tasks, or a tree held by another
// writer past the wait is one sentence.
Result<FeaturePass> update_features(const Where& w, const v2_tasks::Task& task);

}  // namespace rez::task_loop
