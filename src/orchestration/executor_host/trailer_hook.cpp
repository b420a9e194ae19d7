#include "orchestration/executor_host/trailer_hook.hpp"

#include <cstdio>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/runner.hpp"

namespace rez::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlock =
    "# >>> mossgate-history-trailer (managed by Rez Zevireru; do not edit between markers) >>>\n"
    "if [ -n \"$MOSSGATE_HISTORY_REF\" ] && [ \"$2\" != \"merge\" ]; then\n"
    "  if ! grep -qF \"Mossgate-Ref: $MOSSGATE_HISTORY_REF\" \"$1\" 2>/dev/null; then\n"
    "    printf '\\nMossgate-Ref: %s\\n' \"$MOSSGATE_HISTORY_REF\" >> \"$1\"\n"
    "  fi\n"
    "fi\n"
    "# <<< mossgate-history-trailer <<<\n";

// The markers the executor host wrote its own block under before this one.
constexpr std::string_view kEarlierBegin = "# >>> rez-zevireru history trailer >>>";
constexpr std::string_view kEarlierEnd = "# <<< rez-zevireru history trailer <<<";

std::string_view marker() { return kBlock.substr(0, kBlock.find('\n')); }

void hook_line(const fs::path& repo, const std::string& why) {
  std::fprintf(stderr, "[history] installing the trailer hook in %s: %s\n", repo.c_str(), why.c_str());
  std::fflush(stderr);
}

}  // namespace

std::string_view trailer_block() { return kBlock; }

std::string hook_with_trailer(std::string_view now) {
  if (now.find(marker()) != std::string_view::npos) return std::string(now);
  const std::size_t b = now.find(kEarlierBegin);
  const std::size_t e = b == std::string_view::npos ? b : now.find(kEarlierEnd, b);
  if (e != std::string_view::npos) {
    std::size_t end = e + kEarlierEnd.size();
    if (end < now.size() && now[end] == '\n') ++end;
    return std::string(now.substr(0, b)) + std::string(kBlock) + std::string(now.substr(end));
  }
  if (text::trim(now).empty()) return "#!/bin/sh\n" + std::string(kBlock);
  return std::string(now) + (now.ends_with('\n') ? "\n" : "\n\n") + std::string(kBlock);
}

std::optional<std::string> install_trailer_hook(const fs::path& repo) {
  std::error_code ec;
  (void)fs::symlink_status(repo / ".git", ec);
  if (ec || !fs::exists(fs::symlink_status(repo / ".git", ec))) return std::nullopt;
  // The hooks git runs for this checkout: a linked worktree's are its
  // repository's.
  auto hooks = git::run_text(repo, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"},
                             std::chrono::seconds(30));
  if (!hooks) {
    hook_line(repo, hooks.error().message);
  } else {
    const fs::path dir(std::string(text::trim(*hooks)));
    const fs::path hook = dir / "prepare-commit-msg";
    std::string now;
    if (fs::exists(hook, ec)) now = filesys::read_regular(hook, 1 << 20, false).bytes.value_or("");
    const std::string next = hook_with_trailer(now);
    const bool runnable = (fs::status(hook, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (next != now || !runnable) {
      if (auto made = paths::create_dirs(dir); !made)
        hook_line(repo, made.error().message);
      else if (auto wrote = paths::write_atomic(hook, next, 0755); !wrote)
        hook_line(repo, wrote.error().message);
    }
  }
  auto head = git::run_text(repo, {"rev-parse", "--verify", "-q", "HEAD"}, std::chrono::seconds(30));
  if (head) return std::string(text::trim(*head));
  auto any = git::run_text(repo, {"rev-list", "-n", "1", "--all"}, std::chrono::seconds(30));
  if (any && !text::trim(*any).empty()) return std::nullopt;
  return std::string("before-first-commit");
}

}  // namespace rez::history
