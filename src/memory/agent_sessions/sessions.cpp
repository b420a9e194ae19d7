/*
 * Finds agent transcripts belonging to a set of folders and turns one transcript into messages.
 * Listing reads just the head of each file to learn its working folder, then sorts by modification
 * time and cuts to the limit; reading goes through the whole file line by line, up to a size
 * bound. Lines that are too long or do not parse are passed over, so a damaged line does not cost
 * the rest of the session. Messages without text are kept in the session, and the two lookups at
 * the end skip them.
 */
#include "memory/agent_sessions/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::agent_sessions {

namespace {

constexpr std::uint64_t kMaxFile = 64ull << 20;
constexpr std::size_t kMaxLine = 1u << 20;
// Lines looked at for a transcript's working folder.
constexpr int kHeadLines = 50;

// Content is either a plain string, returned as it is, or an array of blocks. Blocks "a" and "b"
// of type "text" give "a\nb"; other block types add nothing, so a message holding just a tool
// result becomes an empty string.
std::string text_of(const json::Value& content) {
  if (const std::string* s = content.get_string()) return *s;
  std::string out;
  if (const json::Array* blocks = content.get_array())
    for (const auto& b : *blocks) {
      const json::Value* type = b.find("type");
      const json::Value* text = b.find("text");
      if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) {
        if (!out.empty()) out += '\n';
        out += text->as_string();
      }
    }
  return out;
}

// The working folder the transcript names in its first lines.
std::optional<std::string> cwd_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  // Skipped lines count towards the limit too.
  for (int i = 0; i < kHeadLines && std::getline(in, line); ++i) {
    if (line.size() > kMaxLine) continue;
    auto v = json::parse(line);
    if (!v) continue;
    if (const json::Value* cwd = v->find("cwd"); cwd && cwd->is_string() && !cwd->as_string().empty())
      return cwd->as_string();
  }
  return std::nullopt;
}

// True when folder is a root or lies below one. The byte after the root must be a slash: for root
// "/work/app", "/work/app/web" passes, while "/work/application" has "l" there and fails.
bool within(std::string_view folder, const std::vector<std::string>& roots) {
  for (std::string_view r : roots) {
    while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
    // An empty root would be a prefix of every absolute path and match them all.
    if (r.empty()) continue;
    if (folder == r || (folder.starts_with(r) && folder.size() > r.size() && folder[r.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

fs::path claude_dir() {
  if (auto v = env::raw("CLAUDE_CONFIG_DIR"); v && !v->empty()) return fs::path(*v);
  return paths::home_dir() / ".claude";
}

// "/work/app" becomes "-work-app". The mapping loses information: "/a/b-c" and "/a/b/c" both give
// "-a-b-c", so a name cannot be turned back into a path.
std::string folder_name(const fs::path& folder) {
  std::string out = folder.string();
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  return out;
}

std::vector<SessionEntry> claude_sessions(const fs::path& claude, const std::vector<fs::path>& folders,
                                          std::size_t limit) {
  std::vector<std::string> roots, names;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    // Roots and names are built from the same folders: roots are compared with the working folder
    // a transcript names, names with the directory it is filed under. A trailing slash would leave
    // an extra "-" on the name, hence the trimming below.
    roots.push_back(f.lexically_normal().string());
    names.push_back(folder_name(f.lexically_normal()));
    while (names.back().size() > 1 && names.back().ends_with('-')) names.back().pop_back();
  }
  std::vector<SessionEntry> out;
  std::error_code ec;
  for (fs::directory_iterator dir(claude / "projects", ec), end; !ec && dir != end; dir.increment(ec)) {
    const std::string name = dir->path().filename().string();
    const bool own = std::find(names.begin(), names.end(), name) != names.end();
    // A separate error code, so an entry that cannot be listed, such as a plain file, ends just
    // this inner loop and not the outer one.
    std::error_code fec;
    for (fs::directory_iterator f(dir->path(), fec), fend; !fec && f != fend; f.increment(fec)) {
      const fs::path& file = f->path();
      std::error_code sec;
      // symlink_status does not follow links, so a linked transcript is left out.
      if (file.extension() != ".jsonl" || !fs::is_regular_file(fs::symlink_status(file, sec))) continue;
      const auto cwd = cwd_of(file);
      // A named working folder decides alone; the directory name counts just when there is none.
      if (cwd ? !within(*cwd, roots) : !own) continue;
      const auto when = fs::last_write_time(file, sec);
      // With no readable time the entry gets 0 and sorts behind files modified after 1970.
      const auto ms = sec ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::file_clock::to_sys(when).time_since_epoch())
                                .count();
      out.push_back({file.stem().string(), file, ms});
    }
  }
  std::sort(out.begin(), out.end(), [](const SessionEntry& a, const SessionEntry& b) {
    return a.modified_ms != b.modified_ms ? a.modified_ms > b.modified_ms : a.id < b.id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<Session> read_session(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  Session s;
  std::string line;
  std::uint64_t read = 0;
  while (read < kMaxFile && std::getline(in, line)) {
    // Counted before the line is judged, so skipped lines use up the bound as well; the 1 is the
    // line feed getline removed.
    read += line.size() + 1;
    if (line.size() > kMaxLine) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) continue;
    // A later summary with words replaces an earlier one.
    if (type->as_string() == "summary") {
      if (const json::Value* t = v->find("summary"); t && t->is_string() && !text::trim(t->as_string()).empty())
        s.title = t->as_string();
      continue;
    }
    if (type->as_string() != "user" && type->as_string() != "assistant") continue;
    const json::Value* message = v->find("message");
    if (!message) continue;
    const json::Value* role = message->find("role");
    const json::Value* content = message->find("content");
    Message m;
    m.role = role && role->is_string() ? role->as_string() : type->as_string();
    m.text = content ? text_of(*content) : std::string();
    // A message without a time stamp leaves the previous one standing.
    if (const json::Value* at = v->find("timestamp"); at && at->is_string()) s.time = at->as_string();
    s.messages.push_back(std::move(m));
  }
  return s;
}

// The role is not looked at, and the text is returned untrimmed.
std::string first_message(const Session& s) {
  for (const auto& m : s.messages)
    if (!text::trim(m.text).empty()) return m.text;
  return {};
}

std::string latest_reply(const Session& s) {
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it)
    if (it->role == "assistant" && !text::trim(it->text).empty()) return it->text;
  return {};
}

}  // namespace rez::agent_sessions
