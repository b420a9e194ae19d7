#pragma once
// A stack's ready-made flows written into a project's repository: loop
// templates (.rez/loops), automations (.rez/automations, switched off),
// guarded and ordinary run entries (.rez/run.json) and the stack's region
// of AGENTS.md. Only ever adds: nothing the project has is replaced, every
// file is checked by the rules of the loader that reads it, and a second
// apply writes nothing. Links are never followed.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::api {
class Routes;
}

namespace rez::stack_flow {

namespace fs = std::filesystem;

// ---- the stacks and their declared flows

// Exactly flutter, convex, supabase.
bool is_known(std::string_view stack);
struct FlowWhen {
  std::vector<std::string> any_file;
};
struct StackFlow {
  std::string id;
  std::string kind;  // loop, automation, script, guarded
  std::string label;
  std::string why;
  std::optional<FlowWhen> when;
};
struct StackSet {
  std::string name;
  std::vector<StackFlow> flows;
};
std::optional<StackSet> stack_set(std::string_view stack);

// ---- the embedded tree

struct EmbeddedFile {
  std::string_view path;
  std::string_view text;
};
std::span<const EmbeddedFile> embedded_files();
// loops, automations, scripts, guarded for the four kinds; none else.
std::optional<std::string_view> kind_folder(std::string_view kind);
// The file of a stack's flow (its own, else a shared set's that applies).
std::optional<std::string> embedded_flow_file(std::string_view stack, std::string_view kind, std::string_view id);
// Every file under `folder` of the tree, keyed by its path below `base`.
void collect_embedded_folder(std::string_view folder, std::string_view base, std::map<std::string, std::string>& out);

// ---- the bundle and its apply

struct StackFlowBundle {
  std::string stack;
  std::map<std::string, std::string> files;  // path below the stack's folder -> text
  std::vector<std::pair<std::string, std::string>> left_out;  // (flow id, reason)
};
StackFlowBundle build_bundle(std::string_view stack, const fs::path& repo);

struct FlowReport {
  std::string kind;
  std::string id;
  std::string path;
  std::optional<std::string> reason;
};
struct StackFlowOutcome {
  std::vector<FlowReport> written;
  std::vector<FlowReport> skipped;
  std::vector<std::string> notes;
};
StackFlowOutcome apply(const fs::path& repo, std::string_view project_id, const StackFlowBundle& bundle,
                       std::string_view now);
// {stack, written, skipped, notes, checks:{needed, missing}}; `declared`
// are the check ids the project's process declares.
json::Value answer(std::string_view stack, const StackFlowOutcome& outcome, const StackFlowBundle& bundle,
                   const std::set<std::string, std::less<>>& declared);

// ---- create-only writes

enum class Created { Written, AlreadyThere };
// Nothing there: the text (trailing white space dropped, one line feed)
// published whole; something there: already there.
struct CreateOutcome {
  std::optional<Created> done;
  std::string failure;
};
CreateOutcome write_text_if_absent(const fs::path& path, std::string_view text);
CreateOutcome create_if_absent(const fs::path& path, std::string_view bytes);
// "<path>.<process id>-<counter>.tmp"
fs::path tmp_sibling_path(const fs::path& path);

// ---- the project's run file

void router(api::Routes& routes);

}  // namespace rez::stack_flow
