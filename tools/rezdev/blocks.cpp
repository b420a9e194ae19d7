// rezdev block run: runs one command block given as JSON on standard input,
//   {"run": "...", "skipIf": "...", "cwd": "...", "timeoutMs": N}
// in a temporary project folder, and prints the run's record when it has
// ended.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "exec/exec.hpp"
#include "exec/run_block.hpp"
#include "rezdev.hpp"
#include "runs/runs.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

// A missing member and one that is not a string both give nullopt, so "cwd": 5 reads the same as
// no cwd at all.
std::optional<std::string> text_member(const rez::json::Value& v, const char* key) {
  if (const auto* m = v.find(key))
    if (const auto* s = m->get_string()) return *s;
  return std::nullopt;
}

// Turns the asynchronous block runner into a blocking command: the job starts on the global
// runtime's executor while this thread waits on a future. The exit status is 0 whatever the
// verdict, which is found only in the printed JSON.
int run_block(const rezdev::Args& args) {
  if (args.size() != 1 || args[0] != "run") return rezdev::fail("usage: rezdev block run < BLOCK.json");
  auto parsed = rez::json::parse(rezdev::read_stdin());
  if (!parsed) return rezdev::fail(parsed.error().text());
  const rez::json::Value& block = *parsed;
  auto run = text_member(block, "run");
  if (!run || run->empty()) return rezdev::fail("the block has no command to run");

  std::error_code ec;
  // The process id in the name keeps runs going on at the same time out of each other's folder.
  const fs::path project = fs::temp_directory_path(ec) / ("rezdev-block-" + std::to_string(::getpid()));
  fs::create_directories(project, ec);
  if (ec) return rezdev::fail("cannot make the project folder " + project.string() + ": " + ec.message());
  const auto cwd = text_member(block, "cwd");
  if (cwd) fs::create_directories(project / *cwd, ec);  // a scratch project has every folder it names
  auto folder = rez::exec::resolve_folder(project, cwd);
  if (!folder) {
    fs::remove_all(project, ec);
    return rezdev::fail(folder.error());
  }

  auto reg = std::make_shared<rez::runs::Registry>();
  const auto created = reg->create("scratch", "block", *run);
  rez::exec::RunJob job{"scratch", *folder, *run, text_member(block, "skipIf"),
                        rez::exec::timeout_ms_from(block.find("timeoutMs"))};
  // A std::promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive until the verdict is set.
  auto verdict = std::make_shared<std::promise<std::string>>();
  auto done = verdict->get_future();
  rez::exec::start_run_block(rez::runtime::global().io().get_executor(), reg, created.id, std::move(job),
                             [verdict](const std::string&, const std::string&, const std::string& v) -> rez::Status {
                               verdict->set_value(v);
                               return {};
                             });
  // The folder is the command's working place, so it may be removed only after the verdict has
  // come.
  done.wait();
  const auto finished = reg->lookup(created.id);
  fs::remove_all(project, ec);
  rez::json::Value out = finished->to_json();
  // The wait above left the value in the future; get() may take it only once.
  out.as_object().push_back("verdict", done.get());
  std::printf("%s\n", rez::json::write_pretty(out).c_str());
  return 0;
}

const rezdev::Family family("block", "run < BLOCK.json", &run_block);

}  // namespace
