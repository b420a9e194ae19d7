/*
 * Turns an agent's argument list into one that can pass through cmd.exe. A first scan hands the
 * list back when nothing needs changing; otherwise one pass from left to right matches arguments
 * against a table of flags, writes the values that cannot be carried to files and puts the paths
 * in their place. Whatever is not handled that way goes to launch::cmd_refusal, whose sentence is
 * returned with the argument's position and a short preview. No state is kept between calls, and
 * the launch folder is created only once a value has to be written.
 */
#include "seats/spawn/spawn.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"

namespace rez::spawn {

namespace {

namespace fs = std::filesystem;

struct FileFlag {
  std::string_view flag, replacement, extension;
};

// The first two flags keep their name and take a path as the value; the two prompt flags switch to
// a separate -file form.
constexpr FileFlag kFileFlags[] = {
    {"--settings", "--settings", "json"},
    {"--mcp-config", "--mcp-config", "json"},
    {"--append-system-prompt", "--append-system-prompt-file", "md"},
    {"--system-prompt", "--system-prompt-file", "md"},
};

// The match is exact, so the caller cuts "=value" off first. The pointer is into the constant
// table and stays valid.
const FileFlag* file_flag(std::string_view arg) {
  for (const auto& f : kFileFlags)
    if (arg == f.flag) return &f;
  return nullptr;
}

// The flag without its hyphens: the stem of its value files.
std::string_view stem(std::string_view flag) {
  while (flag.starts_with('-')) flag.remove_prefix(1);
  while (flag.ends_with('-')) flag.remove_suffix(1);
  return flag;
}

// The argument's text before its first line feed, cut to 60 characters,
// with "…" when that is shorter than the argument.
std::string preview(std::string_view arg) {
  std::string_view head = arg.substr(0, arg.find('\n'));
  std::string out;
  std::size_t chars = 0;
  // Counts decoded characters, not bytes, so a multi-byte character is not split.
  while (!head.empty() && chars < 60) {
    const auto d = text::decode_step(head);
    out.append(head.substr(0, d.len));
    head.remove_prefix(d.len);
    ++chars;
  }
  if (out.size() < arg.size()) out += "\u2026";
  return out;
}

// Writes the value into its file; the path, or the sentence why not.
Result<fs::path, std::string> write_value(const fs::path& folder, const FileFlag& f, std::size_t at,
                                          std::string_view value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  // The position keeps a repeated flag's files apart: --mcp-config at 2 goes to mcp-config-2.json.
  const fs::path file = folder / (std::string(stem(f.flag)) + "-" + std::to_string(at) + "." + std::string(f.extension));
  if (auto w = paths::write_atomic(file, value, 0600); !w) {
    // The writer names the step and the file; the sentence here names the file once.
    std::string why = w.error().message;
    const std::string head = "write " + file.string() + ": ";
    if (why.starts_with(head)) why.erase(0, head.size());
    return std::unexpected(file.string() + ": " + why);
  }
  return file;
}

}  // namespace

Result<std::vector<std::string>, std::string> agent_command_line(const std::vector<std::string>& args,
                                                                  const fs::path& launch_folder, bool through_cmd) {
  if (!through_cmd || std::all_of(args.begin(), args.end(), [](const auto& a) { return launch::cmd_can_carry(a); }))
    return args;
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // The loop has no step of its own because a round uses up one or two arguments.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // --flag=value (one argument) or --flag value (two).
    const FileFlag* f = nullptr;
    std::optional<std::string_view> value;
    std::size_t consumed = 1;
    if (const auto eq = arg.find('='); eq != std::string::npos && (f = file_flag(std::string_view(arg).substr(0, eq)))) {
      value = std::string_view(arg).substr(eq + 1);
    } else if ((f = file_flag(arg)) && i + 1 < args.size()) {
      value = args[i + 1];
      consumed = 2;
    }
    if (f && value && !launch::cmd_can_carry(*value)) {
      auto file = write_value(launch_folder, *f, i, *value);
      if (!file) return std::unexpected(file.error());
      const std::string path = file->string();
      // The path replaces the value on the command line, so it must be carriable too; the launch
      // folder's own name can prevent that.
      if (!launch::cmd_can_carry(path))
        return std::unexpected("the file for " + std::string(f->flag) + " is at a path cmd.exe cannot carry: " + path);
      out.emplace_back(f->replacement);
      out.push_back(path);
      i += consumed;
      continue;
    }
    // Flag and value are copied together, so a value that looks like a flag is not examined as one
    // in the next round.
    if (f && value && consumed == 2) {
      out.push_back(arg);
      out.emplace_back(*value);
      i += 2;
      continue;
    }
    // Also reached by a file flag with nothing after it and by "--flag=value" with a carriable
    // value. The position reported counts from 1, while file names count from 0.
    if (auto refused = launch::cmd_refusal(arg))
      return std::unexpected("argument " + std::to_string(i + 1) + " (" + preview(arg) + "): " + *refused);
    out.push_back(arg);
    ++i;
  }
  return out;
}

}  // namespace rez::spawn
