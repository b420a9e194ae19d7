/*
 * Turns a decision of the agent gate into one JSON line and appends it to a file in the user's
 * configuration folder. journal_gate_decision drops paths of other routes, picks out the machine
 * id and command, and hands the finished line to append_journal_line. That opens and closes the
 * file on every call, so no descriptor is shared between calls. A failure comes back as text and
 * ends as a log warning; the gate itself is not told.
 */
#include "local/machines/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"

namespace rez::machines {
namespace {

constexpr std::string_view kMachinesPrefix = "/api/machines";

}  // namespace

std::string append_journal_line(const std::filesystem::path& file, const std::string& line) {
  if (auto ec = paths::create_private_dirs(file.parent_path())) return ec.message();
  // O_APPEND places each write at the current end of the file, even with other writers. O_NOFOLLOW
  // makes the open fail when the file name is a symbolic link. The mode counts only when the file
  // is created.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  std::string error;
  // A write may take only part of the line, so done marks where the next one continues; an
  // interrupted write is simply repeated.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return error;
}

bool is_machine_id(std::string_view id) {
  if (id.size() != 16 || !id.starts_with("mch_")) return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::filesystem::path gate_journal_path() {
  return paths::xdg_config_home() / "rez-platform" / "machines" / "gate-journal.jsonl";
}

void journal_gate_decision(std::string_view agent, std::string_view decision, std::string_view action,
                           std::string_view method, std::string_view path, const json::Value* body) {
  if (path.size() < kMachinesPrefix.size() || !path.starts_with(kMachinesPrefix)) return;
  // The piece after the one that follows "/api/machines" ("" when the path
  // goes on with a slash).
  json::Value machine;
  {
    // For "/api/machines/mch_0123456789ab/exec" rest is "/mch_0123456789ab/exec", cut is 0, and
    // the id runs to the next slash.
    std::string_view rest = path.substr(kMachinesPrefix.size());
    const std::size_t cut = rest.find('/');
    if (cut != std::string_view::npos) {
      rest = rest.substr(cut + 1);
      const std::string_view id = rest.substr(0, rest.find('/'));
      if (is_machine_id(id)) machine = json::Value(id);
    }
  }
  json::Value command;
  if (body && body->is_object())
    if (const json::Value* c = body->find("command"); c && c->is_string()) command = *c;
  // Keys are written in the order they are added, which the tests check.
  json::Object o;
  o.push_back("at", time::rfc3339_ms_from_unix_ms(clock::now_unix_ms()));
  o.push_back("agent", agent);
  o.push_back("decision", decision);
  o.push_back("action", action);
  o.push_back("route", std::string(method) + " " + std::string(path));
  o.push_back("machine", std::move(machine));
  o.push_back("command", std::move(command));
  std::string line = json::write(json::Value(std::move(o)));
  line += '\n';
  if (auto error = append_journal_line(gate_journal_path(), line); !error.empty())
    logs::warn("machines", "could not journal the gate's decision on " + std::string(method) + " " +
                               std::string(path) + ": " + error);
}

}  // namespace rez::machines
