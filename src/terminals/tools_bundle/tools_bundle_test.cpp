// The pass over real folders: what is carried, what was installed before and
// what an interrupted pass left, then the installed folder and the outcome.
#include "terminals/tools_bundle/tools_bundle.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::tools_bundle {
namespace {

using rez::testing::read_file;
using rez::testing::write_file;

// Every entry of a folder, sorted, as relative paths.
std::vector<std::string> listing(const fs::path& dir) {
  // Only what is not a directory is listed, so an empty folder left behind would not show. Sorting
  // is needed because the iterator gives no fixed order, while the cases compare whole vectors.
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist sets `ec` and ends the loop at once, giving an empty list; the
  // case that fails before anything is installed expects just that.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs through the whole snapshot and keeps the last "tools" message in its order; empty when
// there is none.
std::string last_tools_line() {
  std::string line;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "tools") line = e.message;
  return line;
}

// Each case gets its own temporary folder with the same carried tools, lets `before` change it,
// runs one pass and compares the returned state, the files, the log line and the stored state.
TEST(ToolsBundle, OnePassBringsTheCarriedToolsIntoPlace) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& carried, const fs::path& installed)> before;
    ToolsState::Kind kind;
    std::optional<std::string> previous;
    std::vector<std::string> files;  // the installed folder after the pass
    std::string line;                // the start of the log line
  };
  // One case names its set-aside folder after this process's own id, the others use fixed numbers,
  // so leftovers under both kinds of name are covered.
  const std::string pid = std::to_string(::getpid());
  // In the sorted order of `listing`; "a-link" is missing here because links must not arrive.
  const std::vector<std::string> fresh{".version", "bin/rez", "mcp/server.mjs"};
  const Case cases[] = {
      {"nothing installed yet", [](const fs::path&, const fs::path&) {}, ToolsState::Kind::Installed, std::nullopt,
       fresh, "installed the REZ tools 2.0 in "},
      {"the same version in place",
       [](const fs::path&, const fs::path& in) {
         // The carried file holds " 2.0\n", so the two versions agree only once both are trimmed.
         // Nothing is copied then: "bin/rez" stays absent from the expected files.
         write_file(in / ".version", "2.0\n");
         write_file(in / "mcp/server.mjs", "old");
       },
       ToolsState::Kind::InPlace, std::nullopt, {".version", "mcp/server.mjs"}, "the REZ tools 2.0 are in place in "},
      {"the same version without its server is copied again",
       [](const fs::path&, const fs::path& in) { write_file(in / ".version", "2.0"); }, ToolsState::Kind::Installed,
       "2.0", fresh, "installed the REZ tools 2.0 in "},
      {"an older version; what only it has stays",
       [](const fs::path&, const fs::path& in) {
         // The server exists on both sides and must end up as the carried one, while
         // "bin/rez-merge" and "notes.txt" exist only here and must survive the swap.
         write_file(in / ".version", "1.0");
         write_file(in / "mcp/server.mjs", "old");
         write_file(in / "bin/rez-merge", "added by sync");
         write_file(in / "notes.txt", "the person's");
       },
       ToolsState::Kind::Installed, "1.0", {".version", "bin/rez", "bin/rez-merge", "mcp/server.mjs", "notes.txt"},
       "installed the REZ tools 2.0 in "},
      {"a pass cut off after the move aside: the old folder comes back first",
       [&](const fs::path&, const fs::path& in) {
         // No installed folder exists in this case, so the expected previous version "1.0" and
         // "keep.txt" can only come from the folder set aside. The half-made staged folder must
         // vanish.
         write_file(in.parent_path() / ("tools.old-" + pid) / ".version", "1.0");
         write_file(in.parent_path() / ("tools.old-" + pid) / "keep.txt", "k");
         write_file(in.parent_path() / "tools.new-99" / "half", "h");
       },
       ToolsState::Kind::Installed, "1.0", {".version", "bin/rez", "keep.txt", "mcp/server.mjs"},
       "installed the REZ tools 2.0 in "},
      {"a pass cut off after the swap: the old folder's own files are carried over",
       [](const fs::path&, const fs::path& in) {
         // Version and server are already right, so the outcome is InPlace with no previous
         // version, yet "mine.txt" still has to be fetched from the old folder.
         write_file(in / ".version", "2.0");
         write_file(in / "mcp/server.mjs", "new");
         write_file(in.parent_path() / "tools.old-7" / "mcp/server.mjs", "older");
         write_file(in.parent_path() / "tools.old-7" / "mine.txt", "m");
       },
       ToolsState::Kind::InPlace, std::nullopt, {".version", "mcp/server.mjs", "mine.txt"},
       "the REZ tools 2.0 are in place in "},
      {"carried tools without a version",
       [](const fs::path& c, const fs::path&) { fs::remove(c / ".version"); }, ToolsState::Kind::Failed, std::nullopt,
       {}, "the tools REZ carries ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rez::testing::TempDir t;
    const fs::path carried = t.path() / "bin/tools";
    const fs::path installed = t.path() / "share/rez-platform/tools";
    write_file(carried / ".version", " 2.0\n");
    write_file(carried / "mcp/server.mjs", "// the server");
    write_file(carried / "bin/rez", "#!/bin/sh");
    fs::create_symlink("/etc/hostname", carried / "a-link");  // links are not carried
    // Runs after the carried tree is written, since the last case removes the version file from
    // it.
    c.before(carried, installed);
    const ToolsState s = install_from(carried, installed);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.previous, c.previous);
    EXPECT_EQ(listing(installed), c.files);
    // Only the start is compared, because the rest of the line depends on the temporary path.
    EXPECT_EQ(last_tools_line().substr(0, c.line.size()), c.line) << last_tools_line();
    EXPECT_EQ(state().kind, c.kind);
    if (c.kind == ToolsState::Kind::Installed) {
      EXPECT_EQ(read_file(installed / "mcp/server.mjs"), "// the server");
      EXPECT_EQ(read_version(installed), "2.0");
      // The ending names the replaced version, as in "(was 1.0)", or "(was none)" on a first
      // install.
      EXPECT_TRUE(last_tools_line().ends_with("(was " + c.previous.value_or("none") + ")")) << last_tools_line();
    }
    if (c.kind == ToolsState::Kind::Failed)
      EXPECT_NE(s.sentence.find(carried.string() + ") have no version file"), std::string::npos) << s.sentence;
    // Nothing staged or set aside is left beside it.
    EXPECT_EQ(listing(installed.parent_path()).size(), listing(installed).size()) << c.what;
  }
}

}  // namespace
}  // namespace rez::tools_bundle
