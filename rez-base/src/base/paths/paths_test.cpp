/*
 * Checks the path helpers against real temporary folders, mostly by tables of inputs with the
 * result expected for each. Environment variables are changed through a scoped guard that restores
 * them, and guards may be nested so that an inner block overrides an outer value for a while.
 * Moves and whole-file writes are tested for their results and for what they leave on disk, with
 * failures acted out by a replacement rename step or by a file system installed for the scope of a
 * test. Environment, umask and installed file system are shared by the whole process, so tests
 * that change them must put them back and must not run beside each other in threads. Cases that
 * need files of another user run under root alone.
 */
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "base/filesys/faulty.hpp"
#include "base/testing/testing.hpp"

namespace p = rez::paths;
namespace fs = std::filesystem;
using rez::testing::TempDir;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// Sets or unsets a variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is copied into a string before anything is changed, since the pointer from
  // getenv may go stale once the environment is modified. A null value means the variable is unset
  // for the scope, which differs from setting it to "".
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      rez::env::set_process(name, value);
    else
      rez::env::unset_process(name);
  }
  // Guards on the same name unwind in reverse order of construction, so the end of an inner block
  // brings back the value the outer guard had set, not the one from before the test.
  ~EnvVar() {
    if (old_)
      rez::env::set_process(name_, old_->c_str());
    else
      rez::env::unset_process(name_);
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  // Holds nothing when the variable was unset, so that the destructor unsets it again instead of
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

// The returned lookup holds its own copy of the map, so it stays valid after the argument is gone.
// A name not in the map reads as unset, while an entry with "" reads as set and empty; the home
// rules treat the two differently.
p::EnvLookup table(std::map<std::string, std::string> m) {
  return [m](const char* name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(Paths, HomeRules) {
  // An empty USERPROFILE is passed over and HOME is unset, so nothing is left. In the next check
  // HOME is set but empty, and that empty text is itself the answer.
  EXPECT_EQ(p::home_env_from(table({{"USERPROFILE", ""}}), true), std::nullopt);
  EXPECT_EQ(p::home_env_from(table({{"USERPROFILE", ""}, {"HOME", ""}}), true), "");
  EXPECT_EQ(p::home_env_from(table({{"USERPROFILE", "C:\\Users\\bob"}, {"HOME", "/h"}}), true), "C:\\Users\\bob");
  // Without Windows rules only HOME counts.
  EXPECT_EQ(p::home_env_from(table({{"USERPROFILE", "C:\\Users\\bob"}, {"HOME", "/h"}}), false), "/h");

  // The folder is declared before the guards, so it is destroyed after them: HOME no longer names
  // it by the time it is removed.
  TempDir t;
  EnvVar home("HOME", t.path().c_str());
  EnvVar cfg("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(p::home_dir(), t.path());
  EXPECT_EQ(p::config_home(), t.path() / ".config");  // ignores XDG_CONFIG_HOME
  EXPECT_EQ(p::xdg_config_home(), fs::path("/elsewhere"));
  {
    // This inner guard hides the outer HOME until the block ends; the venv_python check below
    // depends on HOME naming the temporary folder again.
    EnvVar invalid("HOME", "/h\xFF");  // not valid text: counts as missing
    EXPECT_EQ(p::home_dir(), fs::path());
  }
  // Takes the fallback under home, so REZ_TTS_HOME must not be set where the tests run. Once it is
  // "/v" the relative part drops out and just bin/python is added.
  EXPECT_EQ(p::venv_python("REZ_TTS_HOME", ".local/share/rez-tts"), t.path() / ".local/share/rez-tts/bin/python");
  EnvVar venv("REZ_TTS_HOME", "/v");
  EXPECT_EQ(p::venv_python("REZ_TTS_HOME", ".local/share/rez-tts"), fs::path("/v/bin/python"));
}

TEST(Paths, DataAndConfigFoldersFollowTheEnvironmentInOrder) {
  TempDir t;
  EnvVar home("HOME", t.path().c_str());
  // Stays in force for the next two blocks, so the first one can show an empty REZ_DATA_DIR
  // falling through to /x/data with the identifier joined on.
  EnvVar xdg("XDG_DATA_HOME", "/x/data");
  {
    EnvVar empty("REZ_DATA_DIR", "");  // empty counts as not set
    EXPECT_EQ(p::rez_data_dir(), fs::path("/x/data/app.mossgate.rez"));
  }
  {
    // A folder given this way is used as it is; the application identifier is not appended to it.
    EnvVar given("REZ_DATA_DIR", "/d");
    EXPECT_EQ(p::rez_data_dir(), fs::path("/d"));
  }
  // Unset for the rest of the test, so that a REZ_DATA_DIR from the surrounding environment cannot
  // decide the checks below.
  EnvVar no_data("REZ_DATA_DIR", nullptr);
  {
    // An empty XDG_DATA_HOME counts as not set, which moves the answer on to .local/share under
    // home.
    EnvVar empty("XDG_DATA_HOME", "");
    EXPECT_EQ(p::rez_data_dir(), t.path() / ".local/share/app.mossgate.rez");
  }
  {
    EnvVar cfg("XDG_CONFIG_HOME", "/c");
    EXPECT_EQ(p::rez_config_dir(), fs::path("/c/rez-zevireru"));
  }
  EnvVar no_cfg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(p::rez_config_dir(), t.path() / ".config/rez-zevireru");
}

TEST(Paths, SwitchesAreOnUnlessTurnedOff) {
  // The whole trimmed word has to match: " OFF " becomes "off" and counts, "nope" only starts like
  // "no" and does not, and "0 0" keeps its inner space and so is not "0".
  struct Case {
    const char* value;  // nullptr: unset
    bool off;
  } cases[] = {
      {nullptr, false}, {"", false},     {"1", false},   {"on", false},  {"nope", false}, {"0", true},
      {"no", true},     {" OFF ", true}, {"False", true}, {"\tno\n", true}, {"0 0", false},
  };
  for (const auto& c : cases) {
    EnvVar v("REZ_TEST_SWITCH", c.value);
    EXPECT_EQ(p::env_switched_off("REZ_TEST_SWITCH"), c.off) << (c.value ? c.value : "(unset)");
  }
}

TEST(Paths, ToolsFolders) {
  TempDir t;
  EnvVar home("HOME", (t / "home").c_str());
  EnvVar data("XDG_DATA_HOME", (t / "xdg").c_str());
  // Creates the data home without a tools folder in it, since it is the tools folder, not the data
  // home, whose presence decides which path is named.
  fs::create_directories(t / "xdg");
  // The data home has no tools folder: the one under home's .local/share is named anyway.
  EXPECT_EQ(p::user_tools_dir(), t / "home" / ".local/share/rez-platform/tools");
  fs::create_directories(t / "xdg/rez-platform/tools");
  EXPECT_EQ(p::user_tools_dir(), t / "xdg/rez-platform/tools");

  // REZ_TOOLS_DIR naming a file is ignored; the user tools folder wins next.
  write_file(t / "afile", "x");
  {
    EnvVar tools("REZ_TOOLS_DIR", (t / "afile").c_str());
    // The expected path is made canonical because the answer is, and the temporary folder may
    // itself be reached through a link.
    EXPECT_EQ(p::tools_dir(), fs::canonical(t / "xdg/rez-platform/tools"));
  }
  // The anchor's sibling "tools" comes first.
  fs::create_directories(t / "app/tools");
  // The anchor is a path inside app, so its parent is app and the candidate is app/tools. The
  // anchor itself is never created, which shows that it need not exist.
  EXPECT_EQ(p::tools_dir(t / "app/kivd"), fs::canonical(t / "app/tools"));

  // The variable is set before its folder exists; what counts is that the folder is there when
  // tools_dir is called two lines below.
  EnvVar tools("REZ_TOOLS_DIR", (t / "mine").c_str());
  fs::create_directories(t / "mine");
  EXPECT_EQ(p::tools_dir(), t / "mine");

  write_file(t / "mine/tts/synth.py", "print()");
  write_file(t / "custom.py", "print()");
  {
    // An existing file named by the variable wins, although the tools folder also has
    // tts/synth.py.
    EnvVar v("REZ_TTS_SCRIPT", (t / "custom.py").c_str());
    EXPECT_EQ(p::tool_path("REZ_TTS_SCRIPT", "tts/synth.py"), t / "custom.py");
  }
  {
    // A variable that names nothing on disk is not an error: the lookup goes on to the tools
    // folder, which REZ_TOOLS_DIR still sets to "mine".
    EnvVar v("REZ_TTS_SCRIPT", (t / "nothing-here.py").c_str());
    EXPECT_EQ(p::tool_path("REZ_TTS_SCRIPT", "tts/synth.py"), t / "mine/tts/synth.py");
  }
  // With REZ_STT_SCRIPT unset and no stt folder under "mine", both sources come up empty and the
  // answer is nothing rather than a path that does not exist.
  EXPECT_EQ(p::tool_path("REZ_STT_SCRIPT", "stt/transcribe.py"), std::nullopt);
}

TEST(Paths, SeparatorsOfEitherPlatform) {
  // The escaped code points are characters that look like a slash or backslash, such as the
  // division slash U+2215 and the fullwidth solidus U+FF0F. Taking one for a separator would split
  // a legal file name.
  const std::pair<char32_t, bool> cases[] = {
      {U'/', true},      {U'\\', true},    {U':', false},     {U'.', false},     {U' ', false},
      {U'\u2215', false}, {U'\uFF0F', false}, {U'\u29F5', false}, {U'\uFE68', false}, {U'\0', false},
  };
  for (const auto& [c, sep] : cases) EXPECT_EQ(rez::paths::is_separator(c), sep) << static_cast<std::uint32_t>(c);
  // Evaluated by the compiler, so the build breaks if is_separator stops being usable in constant
  // expressions.
  static_assert(rez::paths::is_separator('/') && !rez::paths::is_separator(':'));
}

TEST(Paths, TrailingSlashesGoButTheRootStays) {
  // "a/b///" loses three characters, while "///" loses two and stops at the last one, so the root
  // never turns into an empty text. A trailing backslash stays, because only "/" is trimmed here.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b///", "a/b"}, {"a/b", "a/b"}, {"///", "/"}, {"/", "/"}, {"", ""}, {"/a/", "/a"}, {"a\\", "a\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rez::paths::trim_trailing_slashes(in), want) << in;
}

TEST(Paths, ComparisonKeys) {
  // The drive letter comes out in upper case and the rest in lower case, with "/" throughout:
  // "C:\Users\Bob\" gives "C:/users/bob". A bare "c:" gains a slash so that it equals "c:\". Texts
  // starting with several slashes, such as "//" and "///x", keep them.
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"C:\\Users\\Bob\\", "C:/users/bob"},
      {"c:", "C:/"},
      {"c:\\", "C:/"},
      {"\\\\?\\C:\\Work", "C:/work"},
      {"\\\\?\\UNC\\Server\\Share\\x", "//server/share/x"},
      {"a//b///", "a/b"},
      {"/", "/"},
      {"//", "//"},
      {"///x", "///x"},
      {"\\\\SRV\\Share\\\u00C4\u03A3", "//srv/share/\u00E4\u03C3"},  // per character: no final sigma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::normalize(c.in, true), c.key) << c.in;
    // The same inputs must come back byte for byte without Windows rules, where case and
    // backslashes are significant.
    EXPECT_EQ(p::normalize(c.in, false), c.in);
  }
  // Both sides reduce to the key "C:/a/b". With the flag off, two checks further down, the raw
  // texts are compared and differ.
  EXPECT_TRUE(p::same_path("C:\\A\\b", "c:/a/B/", true));
  EXPECT_TRUE(p::same_path("\\\\server\\share", "//SERVER/share/", true));
  EXPECT_FALSE(p::same_path("C:\\A\\b", "c:/a/B/", false));
  EXPECT_FALSE(p::same_path("\\\\server\\share", "//SERVER/share/", false));
}

TEST(Paths, VerbatimPrefixes) {
  // Each input goes through both functions to show where they part. Stripping removes the prefix
  // in every case that has one, even if nothing is left. Simplifying keeps it where the rest would
  // mean something else as an ordinary path: the device name "con", a part ending in a dot, a "/"
  // inside a part, or no drive letter at the start, as with "Volume{1234}".
  struct Case {
    const char* in;
    const char* stripped;
    const char* simplified;
  } cases[] = {
      {"\\\\?\\C:\\Users", "C:\\Users", "C:\\Users"},
      {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\?\\C:\\con\\x", "C:\\con\\x", "\\\\?\\C:\\con\\x"},
      {"\\\\?\\C:\\a..\\b", "C:\\a..\\b", "\\\\?\\C:\\a..\\b"},
      {"\\\\?\\C:\\a/b", "C:\\a/b", "\\\\?\\C:\\a/b"},
      {"\\\\?\\Volume{1234}\\x", "Volume{1234}\\x", "\\\\?\\Volume{1234}\\x"},
      {"\\\\?\\C:\\", "C:\\", "C:\\"},
      {"\\\\?\\", "", "\\\\?\\"},
      {"C:\\plain", "C:\\plain", "C:\\plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::strip_verbatim_prefix(c.in), c.stripped) << c.in;
    EXPECT_EQ(p::simplify_verbatim(c.in), c.simplified) << c.in;
  }
}

TEST(Paths, WithinComparesWholeComponents) {
  // "/rx/p" shares its first characters with "/r" but not its first component, so it is outside.
  // "/r/../etc" becomes "/etc" before the comparison and is outside too, though its text begins
  // with "/r/". A relative "r/p" is never below an absolute base.
  struct Case {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/r/p/a.md", "/r", true},   {"/r", "/r", true},         {"/r/", "/r", true},
      {"/r/p", "/r/", true},       {"/rx/p", "/r", false},     {"/r2", "/r", false},
      {"/", "/r", false},          {"/r/../etc", "/r", false}, {"/r/./p", "/r", true},
      {"/other/r/p", "/r", false}, {"r/p", "/r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p::is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

TEST(Paths, SettledFoldersHaveOneSpelling) {
  TempDir t;
  // Resolved first, because settled resolves links in the whole path and the expected values must
  // not contain any that lead to the temporary folder.
  const fs::path real = fs::canonical(t.path()) / "real";
  fs::create_directories(real / "p1");
  fs::create_directory_symlink(real, t / "link");
  const fs::path here = fs::current_path();
  // The case with "new/deeper" goes through the link to folders that do not exist: the link is
  // resolved to "real" and the missing tail is joined on unchanged. The "rr" cases are relative
  // and settle under the working folder.
  struct Case {
    fs::path given;
    fs::path settled;
  } cases[] = {
      {real / "p1", real / "p1"},
      {real / "p1/", real / "p1"},
      {real / "./p1/../p1", real / "p1"},
      {t / "link" / "p1", real / "p1"},
      {t / "link" / "new" / "deeper", real / "new" / "deeper"},
      {"rr", here / "rr"},
      {"./rr/../rr/p1/", here / "rr" / "p1"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::settled(c.given), c.settled) << c.given;
    // Settling a settled path must change nothing, or one folder could end up with two spellings
    // depending on how often it had been passed through.
    EXPECT_EQ(p::settled(p::settled(c.given)), p::settled(c.given)) << c.given;
  }
}

TEST(Paths, PlainWindowsPaths) {
  // One trailing backslash and the empty text are accepted, but an empty part at the start or in
  // the middle is not. Device names count in any case and with an extension, so "CON.txt" and "aux
  // .x" fail. "com1" is reserved while "com10" and "comx" are ordinary. A part may have 255
  // characters, not 256.
  struct Case {
    std::string in;
    bool plain;
  } cases[] = {
      {"a\\b\\c.txt", true}, {"a\\b\\", true},       {"", true},          {"\\a", false},
      {"a\\\\b", false},     {"a/b", false},         {"a\\.\\b", false},  {"..", false},
      {"a.\\b", false},      {"a \\b", false},       {"con", false},      {"CON.txt", false},
      {"aux .x", false},     {"conout$", false},     {"com1", false},     {"LPT9.log", false},
      {"com10", true},       {"console", true},      {"comx", true},      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(p::is_plain_windows_path(c.in), c.plain) << c.in;
}

TEST(Paths, MoveOutcomes) {
  using K = p::MoveOutcome::Kind;
  TempDir t;
  write_file(t / "a/f.txt", "one");
  write_file(t / "a/sub/g.txt", "two");

  // Same file written another way, and a missing source.
  EXPECT_EQ(p::move_path(t / "a/f.txt", t / "a/sub/../f.txt").kind, K::Nothing);
  // A missing source gives Nothing, not Failed, so repeating a move that is already done is
  // harmless.
  EXPECT_EQ(p::move_path(t / "missing", t / "b").kind, K::Nothing);

  write_file(t / "taken", "keep");
  // The next two checks make sure that a refused move touched neither side.
  EXPECT_EQ(p::move_path(t / "a", t / "taken").kind, K::TargetExists);
  EXPECT_EQ(read_file(t / "taken"), "keep");
  EXPECT_TRUE(fs::exists(t / "a/f.txt"));

  // A plain rename, creating the missing parents.
  EXPECT_EQ(p::move_path(t / "a", t / "deep/er/b").kind, K::Moved);
  // Reading a nested file shows that the folder arrived with its content, not just its name.
  EXPECT_EQ(read_file(t / "deep/er/b/sub/g.txt"), "two");
  EXPECT_FALSE(fs::exists(t / "a"));

  // Across file systems: the rename says so and the tree is copied, links kept as links.
  fs::create_symlink("sub/g.txt", t / "deep/er/b/link");
  ::chmod((t / "deep/er/b/sub").c_str(), 0750);
  // Reports a cross-device error without moving anything, which drives move_path_with into its
  // copy branch on a single file system.
  auto cross = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
  EXPECT_EQ(p::move_path_with(t / "deep/er/b", t / "c", cross).kind, K::Moved);
  EXPECT_EQ(read_file(t / "c/sub/g.txt"), "two");
  EXPECT_TRUE(fs::is_symlink(t / "c/link"));
  // The unusual mode 0750 shows that folder modes are carried over by the copy and do not come
  // from the umask.
  EXPECT_EQ(fs::status(t / "c/sub").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // Moved promises that the source is gone; a copy whose source stayed behind has a kind of its
  // own, CopiedSourceKept.
  EXPECT_FALSE(fs::exists(t / "deep/er/b"));

  // A parent that cannot be made.
  auto out = p::move_path(t / "c", t / "taken/x");
  // "taken" is a file, so no folder can be made there. The message names that parent, not the full
  // target; rfind with position 0 tests for a prefix, as the system's error text follows.
  EXPECT_EQ(out.kind, K::Failed);
  EXPECT_EQ(out.message.rfind("create " + (t / "taken").string() + ": ", 0), 0u) << out.message;

  // Any other rename error.
  auto denied = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  // Only a cross-device error leads to a copy. With permission denied the move fails at once, and
  // its message names both paths.
  out = p::move_path_with(t / "c", t / "d", denied);
  EXPECT_EQ(out.kind, K::Failed);
  EXPECT_EQ(out.message, "move " + (t / "c").string() + " to " + (t / "d").string() + ": " +
                             std::make_error_code(std::errc::permission_denied).message());
}

TEST(Paths, RemoveTreeDoesNotFollowLinks) {
  TempDir t;
  write_file(t / "keep/x", "x");
  write_file(t / "gone/y", "y");
  // A link inside the folder to be removed points at "keep"; following it would delete keep/x,
  // which is checked below.
  fs::create_directory_symlink(t / "keep", t / "gone/link");
  EXPECT_FALSE(p::remove_tree(t / "gone"));
  EXPECT_FALSE(fs::exists(t / "gone"));
  EXPECT_EQ(read_file(t / "keep/x"), "x");
  fs::create_directory_symlink(t / "keep", t / "l2");
  // Here the link itself is the argument, so just that entry goes. EXPECT_FALSE means success,
  // since an error_code is true when it holds an error.
  EXPECT_FALSE(p::remove_tree(t / "l2"));
  EXPECT_TRUE(fs::exists(t / "keep/x"));
  EXPECT_FALSE(p::remove_tree(t / "never-was"));
}

TEST(Paths, WriteAtomicReplacesWholeAndLeavesNoTemp) {
  // Flushed, unflushed or swapped in, a whole-file write replaces the file
  // whole, with its mode, and leaves no temporary file behind.
  using Write = decltype(&p::write_atomic);
  TempDir t;
  // All three writers share one signature and go through the same checks. Default arguments are
  // lost through a function pointer, so the mode is passed in each call.
  for (const Write write :
       {Write{&p::write_atomic}, Write{&p::write_atomic_unflushed}, Write{&p::write_atomic_swapped}}) {
    const fs::path f = t / "doc.json";
    ASSERT_TRUE(write(f, "first", 0600));
    // The second write meets an existing file, which is where renaming over and swapping in take
    // different ways.
    ASSERT_TRUE(write(f, "second and longer", 0600));
    EXPECT_EQ(read_file(f), "second and longer");
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    int entries = 0;
    for (auto& e : fs::directory_iterator(t.path())) {
      (void)e;
      ++entries;
    }
    // One entry is doc.json itself; a temporary file left behind would make it two.
    EXPECT_EQ(entries, 1);

    // The writers do not create missing parents, and the error names the requested target, not the
    // temporary file.
    auto bad = write(t / "no/such/folder/x", "x", 0644);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("write " + (t / "no/such/folder/x").string() + ": ", 0), 0u);
    // Removed so that the next writer also begins by creating the file and then replaces it.
    fs::remove(f);
  }

  const fs::path f = t / "doc.json";
  ASSERT_TRUE(p::write_atomic(f, "a file", 0600));
  ASSERT_TRUE(p::create_dirs(t / "priv/a/b", true));
  // Looks at the outermost folder made, "priv", to show that the private mode reaches new parents
  // and not just the last folder.
  EXPECT_EQ(fs::status(t / "priv").permissions() & fs::perms::all, fs::perms::owner_all);
  // f is a plain file, so no folder can be made below it.
  EXPECT_FALSE(p::create_dirs(f / "sub"));
}

TEST(Paths, ReplaceViaNamesTheFailedStepAndLeavesNoTemp) {
  using Step = p::ReplaceError::Step;
  TempDir t;
  write_file(t / "taken.tmp", "someone else's");
  fs::create_directories(t / "folder/inside");  // a folder with content cannot be renamed over
  // The first case stops when the temporary file is opened, because exclusive creation refuses a
  // name already taken. The second gets as far as the rename, which fails as a file cannot replace
  // a folder.
  struct Case {
    const char* tmp;
    const char* target;
    Step step;
    int error;
  } cases[] = {
      {"taken.tmp", "a", Step::Open, EEXIST},
      {"b.tmp", "folder", Step::Replace, EISDIR},
  };
  for (const auto& c : cases) {
    auto r = p::replace_via(t / c.tmp, t / c.target, "bytes", 0600);
    ASSERT_FALSE(r) << c.tmp;
    EXPECT_EQ(r.error().step, c.step) << c.tmp;
    EXPECT_EQ(r.error().error, c.error) << c.tmp;
  }
  EXPECT_EQ(read_file(t / "taken.tmp"), "someone else's") << "an existing file is never taken over";
  // b.tmp was created by the call itself and is cleaned up after the failure; taken.tmp was not,
  // and is left alone.
  EXPECT_FALSE(fs::exists(t / "b.tmp"));
  ASSERT_TRUE(p::replace_via(t / "c.tmp", t / "c", "whole", 0600));
  EXPECT_EQ(read_file(t / "c"), "whole");
  EXPECT_FALSE(fs::exists(t / "c.tmp"));
}

TEST(Paths, PrivateFoldersAreMadeOwnerOnlyWhateverTheUmask) {
  TempDir t;
  fs::create_directories(t / "there");
  fs::permissions(t / "there", fs::perms::all);
  int n = 0;
  // A umask of 0277 is the hard case: mkdir with 0700 would give 0500, and an ordinary user could
  // then not create the next folder inside. The mode has to be set apart from mkdir, and before
  // going deeper.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    // The umask belongs to the process, so it is restored before the first ASSERT, which could
    // otherwise leave the test with the mask still changed.
    const mode_t old = ::umask(mask);
    fs::path leaf = t / ("m" + std::to_string(++n)) / "data/logs";
    auto made = p::create_private_dirs(leaf);
    auto in_existing = p::create_private_dirs(t / "there/sub");
    ::umask(old);
    ASSERT_FALSE(made) << made.message();
    ASSERT_FALSE(in_existing);
    // Covers each new level, for the first mask m1, m1/data and m1/data/logs, plus the one made
    // inside a folder that was already there.
    for (const fs::path& f : {leaf.parent_path().parent_path(), leaf.parent_path(), leaf, t / "there/sub"}) {
      struct stat st{};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << f << " under umask " << std::oct << mask;
    }
    // Removed so that the next mask has to create it anew; an existing folder would keep its mode
    // and prove nothing.
    fs::remove(t / "there/sub");
  }
  struct stat st{};
  ::stat((t / "there").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "a folder that exists is left as it is";
}

TEST(Paths, PrivateFilesAreTightenedOrRefused) {
  TempDir t;
  write_file(t / "own", "{\"a\":1}");
  write_file(t / "loose", "loose bytes");
  write_file(t / "group", "group bytes");
  fs::create_directories(t / "folder");
  ::mkfifo((t / "fifo").c_str(), 0600);
  fs::create_symlink(t / "own", t / "link");
  fs::create_symlink(t / "missing-target", t / "dangling");
  ::chmod((t / "own").c_str(), 0600);
  ::chmod((t / "loose").c_str(), 0644);
  ::chmod((t / "group").c_str(), 0660);
  // A case with a refusal text must fail with a message that starts with the path and that text;
  // the others must succeed. "absent" succeeds with no bytes, while "dangling" is refused: a link
  // without a target does not count as a missing file.
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // when read
    bool tightened;
    std::string refusal;  // empty when read
  } cases[] = {
      {"own", "{\"a\":1}", false, ""},
      {"loose", "loose bytes", true, ""},
      {"group", "group bytes", true, ""},
      {"absent", std::nullopt, false, ""},
      {"link", {}, false, " is a symbolic link, so it is not used; keep it as a plain file of your own"},
      {"dangling", {}, false, " is a symbolic link, so it is not used"},
      {"folder", {}, false, " is not a plain file, so it is not used"},
      {"fifo", {}, false, " is not a plain file, so it is not used"},
  };
  for (const auto& c : cases) {
    auto r = p::read_private_file(t / c.name);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message.starts_with((t / c.name).string() + c.refusal)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->bytes, c.bytes) << c.name;
    EXPECT_EQ(r->tightened, c.tightened) << c.name;
    // The mode is looked up only where a file was read, since "absent" has none to ask about.
    if (c.bytes) {
      EXPECT_EQ(fs::status(t / c.name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(t / "missing-target")) << "a dangling link is not followed to make a file";

  // A file of another user is refused and left as it is (only root can
  // hand a file to another user).
  if (::geteuid() == 0) {
    write_file(t / "theirs", "x");
    ::chmod((t / "theirs").c_str(), 0644);
    // An ASSERT, because without the change of owner the file would be the user's own and the
    // refusal below would not come.
    ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
    auto r = p::read_private_file(t / "theirs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (t / "theirs").string() +
                                     " belongs to another user (uid 65534), so it is not used; keep it as a plain "
                                     "file of your own, readable by you alone (mode 0600)");
    struct stat st{};
    ::stat((t / "theirs").c_str(), &st);
    // Mode 0644 would be tightened on a file of the user's own, so finding it unchanged shows that
    // the owner is checked before the mode is touched.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// A service folder's port and token are read only from a folder of the
// user's own (0700) holding files of the user's own (0600), none a link;
// anything else is refused with a sentence naming the folder.
TEST(Paths, OwnFolderFilesAreReadOnlyFromAPrivateFolder) {
  TempDir t;
  // Each spoil function breaks one thing in a folder that is otherwise good, so the reason in the
  // message can come from that alone.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;  // on a good folder
    std::string why;                             // empty: read
  } cases[] = {
      {"good", [](const fs::path&) {}, ""},
      {"open folder", [](const fs::path& d) { ::chmod(d.c_str(), 0755); }, "its mode is 0755"},
      {"loose token", [](const fs::path& d) { ::chmod((d / "token").c_str(), 0644); }, "its token file's mode is 0644"},
      {"linked token",
       [](const fs::path& d) {
         // The moved file keeps its owner and mode 0600, so the link is the one thing left to
         // object to. The linked folder case does the same with the whole folder.
         fs::rename(d / "token", d.parent_path() / "elsewhere");
         fs::create_symlink(d.parent_path() / "elsewhere", d / "token");
       },
       "its token file is a link"},
      {"fifo port",
       [](const fs::path& d) {
         fs::remove(d / "port");
         ::mkfifo((d / "port").c_str(), 0600);
       },
       "its port file is not a plain file"},
      {"linked folder",
       [](const fs::path& d) {
         fs::rename(d, d.parent_path() / "real");
         fs::create_symlink(d.parent_path() / "real", d);
       },
       "it is a link or not a folder"},
      {"other user's folder", [](const fs::path& d) { (void)::chown(d.c_str(), 65534, 65534); },
       "it belongs to another user (uid 65534)"},
      {"other user's port", [](const fs::path& d) { (void)::chown((d / "port").c_str(), 65534, 65534); },
       "its port file belongs to another user (uid 65534)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Without root the chown would fail, its result is ignored, and the folder would still be good
    // and be read.
    if (std::string_view(c.name).starts_with("other user") && ::geteuid() != 0) continue;  // only root hands files over
    // The extra level gives each case a parent of its own, where "elsewhere" and "real" can be put
    // without meeting those of another case.
    const fs::path d = t / ("c" + std::to_string(++n)) / "zavava";
    fs::create_directories(d);
    ::chmod(d.c_str(), 0700);
    write_file(d / "port", "7481\n");
    write_file(d / "token", "t0k\n");
    ::chmod((d / "port").c_str(), 0600);
    ::chmod((d / "token").c_str(), 0600);
    c.spoil(d);
    // The results follow the order of the names asked for, and a file that is missing from a good
    // folder gives an empty place in the list instead of an error.
    auto r = p::read_own_folder_files(d, {"port", "token", "absent"}, 64);
    if (c.why.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, (std::vector<std::optional<std::string>>{"7481\n", "t0k\n", std::nullopt})) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, d.string() + " is not trusted: " + c.why +
                                     " (only a folder of this user's own, mode 0700, with files of this user's own, "
                                     "mode 0600, and no links is)")
        << c.name;
  }
  auto none = p::read_own_folder_files(t / "nowhere", {"port"}, 64);
  ASSERT_TRUE(none);
  // A missing folder also succeeds, with one empty place for the one name asked for.
  EXPECT_EQ(*none, (std::vector<std::optional<std::string>>{std::nullopt}));
}

namespace {

// Sorted because directory iteration has no set order; bare names are returned so that a whole
// listing can be compared at once.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Paths, WriteAtomicStagesBesideTheFileAndAFailureKeepsTheOldOne) {
  using rez::filesys::Op;
  // The three operations fail at different stages: while the bytes are written, when they are
  // flushed, and when the finished file is put in place. In each the old content must survive and
  // the temporary file must go.
  struct Case {
    Op op;
    int error;
  } cases[] = {{Op::Write, ENOSPC}, {Op::Fsync, EIO}, {Op::Rename, EIO}};
  for (const auto& c : cases) {
    TempDir t;
    const fs::path f = t / "dir/doc.json";
    // Written before the faulty file system is installed, so the planted error is left for
    // write_atomic to meet.
    write_file(f, "old");
    rez::filesys::FaultyFileSystem faulty;
    // Declared after the file system it installs, so it is destroyed first and the installation
    // ends while that object still exists.
    rez::filesys::Installed in(faulty);
    faulty.fail(c.op, 1, c.error);
    auto r = p::write_atomic(f, "new", 0600);
    ASSERT_FALSE(r) << rez::filesys::op_name(c.op);
    EXPECT_EQ(r.error().message, "write " + f.string() + ": " + std::error_code(c.error, std::generic_category()).message());
    EXPECT_EQ(read_file(f), "old");
    EXPECT_EQ(entries_of(t / "dir"), std::vector<std::string>{"doc.json"}) << rez::filesys::op_name(c.op);
    // The staging file was made in the target's own folder.
    auto log = faulty.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log[0].rfind("open ", 0), 0u);
    // "open " has five characters, so substr(5) leaves the path that was opened. Staging in the
    // same folder keeps the final rename within one file system.
    EXPECT_EQ(fs::path(log[0].substr(5)).parent_path(), f.parent_path()) << log[0];
  }
}

TEST(Paths, AMoveAcrossFileSystemsFallsBackToACopy) {
  using K = p::MoveOutcome::Kind;
  TempDir t;
  write_file(t / "a/f.txt", "one");
  write_file(t / "a/sub/g.txt", "two");
  write_file(t / "lone.txt", "alone");
  rez::filesys::FaultyFileSystem faulty;
  rez::filesys::Installed in(faulty);
  // Unlike the test with its own rename function, this goes through plain move_path and so also
  // shows that its rename uses the installed file system.
  faulty.fail_all(rez::filesys::Op::Rename, EXDEV);
  EXPECT_EQ(p::move_path(t / "a", t / "b").kind, K::Moved);
  // The target folder b exists by now, being the result of the first move, and a single file takes
  // the copy branch as well.
  EXPECT_EQ(p::move_path(t / "lone.txt", t / "b/lone.txt").kind, K::Moved);
  // One rename is tried for each move; the copy does not retry it or rename anything itself.
  EXPECT_EQ(faulty.calls(rez::filesys::Op::Rename), 2u);
  EXPECT_EQ(read_file(t / "b/f.txt"), "one");
  EXPECT_EQ(read_file(t / "b/sub/g.txt"), "two");
  EXPECT_EQ(read_file(t / "b/lone.txt"), "alone");
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_FALSE(fs::exists(t / "lone.txt"));
}
