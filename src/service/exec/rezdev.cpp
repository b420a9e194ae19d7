// rezdev block run: runs one command block given as JSON on standard input,
//   {"run": "...", "skipIf": "...", "cwd": "...", "timeoutMs": N}
// in a temporary project folder, and prints the run's record when it has
// ended.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "service/exec/exec.hpp"
#include "service/exec/run_block.hpp"
#include "rezdev/rezdev.hpp"
#include "service/runs/runs.hpp"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> text_member(const rez::json::Value& v, const char* key) {
  if (const auto* m = v.find(key))
    if (const auto* s = m->get_string()) return *s;
  return std::nullopt;
}

int run_block(const rezdev::Args& args) {
  if (args.size() != 1 || args[0] != "run") return rezdev::fail("usage: rezdev block run < BLOCK.json");
  auto parsed = rez::json::parse(rezdev::read_stdin());
  if (!parsed) return rezdev::fail(parsed.error().text());
  const rez::json::Value& block = *parsed;
  std::error_code ec;
  // A fresh folder of our own (mkdtemp), never one that was already there.
  std::string tmpl = (fs::temp_directory_path(ec) / "rezdev-block-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return rezdev::fail("cannot make the project folder " + tmpl + ": " + std::strerror(errno));
  const fs::path project(tmpl);
  // A scratch project has every folder its block names.
  // (only a plain relative one: the start refuses the rest).
  if (const auto cwd = text_member(block, "cwd"); cwd && !cwd->empty()) {
    const fs::path rel(*cwd);
    bool plain = rel.is_relative();
    for (const auto& part : rel) plain = plain && part != "..";
    if (plain) fs::create_directories(project / rel, ec);
  }

  auto reg = std::make_shared<rez::runs::Registry>();
  auto verdict = std::make_shared<std::promise<std::string>>();
  auto done = verdict->get_future();
  auto started = rez::exec::start_block(
      reg, "scratch", project, "block", block,
      [verdict](const std::string&, const std::string&, const std::string& v) -> rez::Status {
        verdict->set_value(v);
        return {};
      });
  if (!started) {
    fs::remove_all(project, ec);
    return rezdev::fail(started.error());
  }
  done.wait();
  const auto finished = reg->lookup(started->id);
  fs::remove_all(project, ec);
  rez::json::Value out = finished->to_json();
  out.as_object().push_back("verdict", done.get());
  std::printf("%s\n", rez::json::write_pretty(out).c_str());
  return 0;
}

const rezdev::Family family_exec("block", "run < BLOCK.json", &run_block);

}  // namespace
