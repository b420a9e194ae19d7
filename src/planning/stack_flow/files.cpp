// Create-only writes that never follow a link, and the reader of one run
// entry of a project's .rez/run.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "planning/stack_flow/stack_flow.hpp"
#include "project/run_scripts/run_script.hpp"

namespace rez::stack_flow {

namespace {

std::string system_error() { return std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path tmp_sibling_path(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  return fs::path(path.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp");
}

CreateOutcome create_if_absent(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = tmp_sibling_path(path);
  const int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (tfd < 0) return {std::nullopt, "write " + tmp.string() + ": " + system_error()};
  const bool ok = write_all(tfd, bytes) && ::fsync(tfd) == 0;
  const std::string why = ok ? std::string() : system_error();
  ::close(tfd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return {std::nullopt, "write " + tmp.string() + ": " + why};
  }
  CreateOutcome out;
  // A hard link publishes the whole file or fails when the path is taken.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    out.done = Created::Written;
  } else if (errno == EEXIST) {
    out.done = Created::AlreadyThere;
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) out.done = Created::AlreadyThere;
      else out.failure = "write " + path.string() + ": " + system_error();
    } else {
      if (write_all(fd, bytes)) out.done = Created::Written;
      else out.failure = "write " + path.string() + ": " + system_error();
      ::close(fd);
    }
  }
  ::unlink(tmp.c_str());
  return out;
}

CreateOutcome write_text_if_absent(const fs::path& path, std::string_view text) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {Created::AlreadyThere, {}};
  std::string body(text::trim_end(text));
  body += "\n";
  return create_if_absent(path, body);
}

RunEntryRead read_entry(const json::Value& entry) {
  RunEntryRead r;
  const json::Object* o = entry.get_object();
  if (!o) return {"an entry of \"scripts\" is an object", false};
  const json::Value* id = o->find("id");
  if (!id || !id->is_string() || text::trim(id->as_string()).empty()) return {"\"id\" is required", false};
  int forms = 0;
  std::string line;
  if (const json::Value* argv = o->find("argv")) {
    ++forms;
    if (!argv->is_array() || argv->as_array().empty()) return {"\"argv\" must be a list of words", false};
    std::vector<std::string> words;
    for (const auto& w : argv->as_array()) {
      if (!w.is_string()) return {"\"argv\" must be a list of words", false};
      words.push_back(w.as_string());
    }
    line = run_scripts::shell_join(words);
  }
  for (const char* key : {"command", "script"})
    if (const json::Value* v = o->find(key)) {
      ++forms;
      if (!v->is_string() || text::trim(v->as_string()).empty())
        return {"\"" + std::string(key) + "\" must be a text", false};
      line = v->as_string();
      if (std::string_view(key) == "command" && line.find('\n') != std::string::npos)
        return {"\"command\" is one line; several lines are a \"script\"", false};
    }
  if (forms != 1) return {"exactly one of \"argv\", \"command\" or \"script\" is required", false};
  bool guarded = false;
  if (const json::Value* g = o->find("guarded")) {
    if (!g->is_bool()) return {"\"guarded\" must be a boolean", false};
    guarded = g->as_bool();
  }
  if (const json::Value* c = o->find("cwd"); c && !c->is_string()) return {"\"cwd\" must be a text", false};
  r.production = guarded || run_scripts::is_production_command(line);
  return r;
}

std::set<std::string, std::less<>> production_ids(const fs::path& repo) {
  std::set<std::string, std::less<>> out;
  const fs::path file = repo / ".rez" / "run.json";
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto doc = json::parse(text);
  const json::Value* scripts = doc ? doc->find("scripts") : nullptr;
  if (!scripts || !scripts->is_array()) return out;
  for (const auto& e : scripts->as_array()) {
    auto read = read_entry(e);
    if (!read.problem && read.production) out.insert(e.find("id")->as_string());
  }
  return out;
}

}  // namespace rez::stack_flow
