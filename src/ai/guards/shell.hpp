#pragma once
// Reading a shell command line the way the guards judge it, without running
// or expanding anything: heredoc bodies dropped, simple commands split into
// words and redirection targets, the head of a command (assignments and
// wrappers before the program), git's subcommand, and whether a word names
// a path inside the checkout.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::guards {

struct CommandSegment {
  std::vector<std::string> words;    // program word first, quotes removed
  std::vector<std::string> targets;  // files its output is redirected into
  bool input_redirected = false;     // stdin from a pipe, file, heredoc or here-string
};

struct CommandHead {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::vector<std::string> rest;  // from the program word on
};

// The most a command may hold to be read, and how deep "$(" may nest.
inline constexpr std::size_t kCommandMaxBytes = 256 * 1024;
inline constexpr int kCommandMaxDepth = 16;

// Whether the reader reads the command whole: not longer than
// kCommandMaxBytes, no deeper than kCommandMaxDepth.
bool command_readable(std::string_view command);
std::vector<CommandSegment> split_command(std::string_view command);
CommandHead command_head(const std::vector<std::string>& words);
std::string program_name(std::string_view word);
struct GitSubcommand {
  std::string name;
  std::vector<std::string> args;
};
std::optional<GitSubcommand> git_subcommand(const std::vector<std::string>& args);
// Lexical normal form; symbolic links of the part that exists resolved.
std::filesystem::path normalize_path(const std::filesystem::path& p);
bool under_root(const std::filesystem::path& path, const std::filesystem::path& root);
bool path_in_checkout(std::string_view word, const std::filesystem::path& cwd, const std::filesystem::path& root);
// The nearest folder at or above path holding ".git".
std::optional<std::filesystem::path> git_root(const std::filesystem::path& path);

}  // namespace rez::guards
