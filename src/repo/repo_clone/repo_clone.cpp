/*
 * Checks a git address and clones it into a folder by running git under a deadline. The refusals
 * come first, for the address and then for an occupied destination, so neither touches the disk.
 * After that the parent folders are made, the credentials for the remote are looked up and handed
 * to git through its environment, and git runs.
 */
#include "repo/repo_clone/repo_clone.hpp"

#include <cstdint>
#include <system_error>

#include "repo/git/runner.hpp"
#include "repo/git/sync.hpp"

namespace rez::repo_clone {
namespace {

// The Unicode white-space characters beyond ASCII, as code points.
bool unicode_space(std::uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Any white space, ASCII or not; bytes that are not UTF-8 are left to git's
// own check of the address.
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Space, tab to carriage return, and the four ASCII separator controls 0x1C to 0x1F.
      if (b == ' ' || (b >= '\t' && b <= '\r') || (b >= 0x1C && b <= 0x1F)) return true;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. A stray continuation byte gets 1 and is stepped
    // over, as is a sequence cut off by the end of the string.
    const int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + static_cast<std::size_t>(len) > s.size()) {
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits, then adds six from each following byte. For C2 A0: 0xC2
    // & 0x1F is 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
    std::uint32_t c = b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (unicode_space(c)) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

}  // namespace

bool looks_like_git_url(std::string_view url) {
  if (url.empty() || url.front() == '-' || has_space(url)) return false;
  if (url.starts_with("https://") || url.starts_with("http://")) return true;
  return url.starts_with("git@") && url.find(':') != std::string_view::npos;
}

Status clone_into(const std::filesystem::path& dest, std::string_view url) {
  if (!looks_like_git_url(url)) return fail("'" + std::string(url) + "' does not look like a git URL");
  std::error_code ec;
  // A destination that does not exist passes, and so does an empty folder; a single entry is
  // enough to refuse.
  if (std::filesystem::is_directory(dest, ec)) {
    std::filesystem::directory_iterator it(dest, ec);
    if (!ec && it != std::filesystem::directory_iterator()) return fail(dest.string() + " already has content");
  }
  ec.clear();
  if (dest.has_parent_path()) {
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  auto access = git_credentials::resolve_push_access(url, false);
  if (!access) return std::unexpected(std::move(access.error()));
  // The "--" ends git's options, so neither the address nor the folder can be read as one.
  launch::Command cmd("git", {"clone", "--", std::string(url), dest.string()});
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  // git and what it starts never see this service's own credentials.
  cmd.remove_env("MACHINE_TOKEN");
  cmd.remove_env("REZ_API_TOKEN");
  // Set after the removals, so a variable the credentials bring is not stripped again.
  for (const auto& [k, v] : *access) cmd.set_env(k, v);
  auto ran = proc::run_with_deadline(std::move(cmd), 300, "git clone");
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace rez::repo_clone
