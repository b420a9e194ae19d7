// The terminal choice and command lines over a probe of a made-up computer
// (Windows and Linux alike), and the real detached start with real child
// processes.
#include "base/env/env.hpp"
#include "terminals/terminal_programs/external_terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez {
namespace {

namespace et = external_terminal;
using namespace std::chrono_literals;

// A computer made of plain maps and sets: a program, file, folder or variable exists only if the
// test put it in, by exact name. An untouched probe is a Linux computer with no terminal at all.
struct FakeProbe : et::SystemProbe {
  // The cases here use 0 for Windows, 1 for Linux and 2 for macOS.
  int os_ = 1;
  std::map<std::string, std::string> found;  // program -> path
  std::set<std::string> files, dirs;
  std::map<std::string, std::string> vars;
  int os() const override { return os_; }
  std::optional<std::string> var(const std::string& n) const override {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool is_file(const std::string& p) const override { return files.count(p) > 0; }
  bool is_dir(const std::string& p) const override { return dirs.count(p) > 0; }
  std::optional<std::string> which(const std::string& p) const override {
    auto it = found.find(p);
    return it == found.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Records every launch; the programs named in `fails` answer that error.
struct RecordingLauncher : et::TerminalLauncher {
  // Keyed by the full path being launched, such as "/usr/bin/konsole", not by the terminal's id.
  std::map<std::string, std::string> fails;
  std::vector<et::TerminalLaunch> launched;
  std::optional<std::string> launch(const et::TerminalLaunch& l) override {
    // Recorded before the failure is looked up, so failed attempts count as launches too.
    launched.push_back(l);
    auto it = fails.find(l.program);
    return it == fails.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// The separator keeps word boundaries visible: "/w/a b" as one argument looks different from two.
std::string words(const std::vector<std::string>& v) { return text::join(v, " | "); }

// Covers which terminal opens, whether that counts as a fallback, and the note explaining it. The
// wanted text packs all three into one line, or holds the error message when nothing opened.
TEST(ExternalTerminal, ChoiceFallbackAndNotes) {
  FakeProbe win;
  win.os_ = 0;
  win.found["wt"] = "C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\wt.exe";
  FakeProbe win_bare;
  win_bare.os_ = 0;
  FakeProbe linux_two;
  linux_two.found["gnome-terminal"] = "/usr/bin/gnome-terminal";
  linux_two.found["konsole"] = "/usr/bin/konsole";
  FakeProbe linux_none;

  struct Case {
    const FakeProbe* probe;
    std::string requested;
    std::map<std::string, std::string> fails;
    std::string want;  // id, fellBack, note; or the failure
  } cases[] = {
      {&win, "auto", {}, "windows-terminal false -"},
      {&win_bare, "auto", {}, "console false -"},
      {&win, "konsole", {}, "windows-terminal true 'konsole' is not a terminal this operating system has; opened in Windows Terminal instead"},
      {&win_bare, "windows-terminal", {}, "console true Windows Terminal is not installed here; opened in Console window instead"},
      {&win, "windows-terminal", {}, "windows-terminal false -"},
      {&linux_two, "konsole", {}, "konsole false -"},
      {&linux_two, "auto", {{"/usr/bin/gnome-terminal", "gnome-terminal exited with status 1: no display"}},
       "konsole true GNOME Terminal did not start (gnome-terminal exited with status 1: no display); opened in Konsole instead"},
      {&linux_two, "ghostty", {}, "gnome-terminal true Ghostty is not installed here; opened in GNOME Terminal instead"},
      {&linux_two, "auto", {{"/usr/bin/gnome-terminal", "x"}, {"/usr/bin/konsole", "y"}},
       "no terminal could be started: GNOME Terminal did not start (x); Konsole did not start (y)"},
      {&linux_none, "auto", {},
       "REZ found no terminal program on this computer (it looked for Ghostty, GNOME Terminal, Konsole, Terminal). "
       "Install one, for example Ghostty, and try again."},
  };
  // With gnome-terminal failing under "auto", open goes on to konsole and reports fell_back as
  // true, though no particular terminal was asked for. When konsole fails as well, the error
  // gathers both reasons in the order tried.
  for (const auto& c : cases) {
    RecordingLauncher l;
    l.fails = c.fails;
    auto o = et::open(*c.probe, l, "/w", std::nullopt, c.requested);
    // "-" stands for no note.
    const std::string got = o ? o->id + " " + (o->fell_back ? "true" : "false") + " " + o->note.value_or("-") : o.error().message;
    EXPECT_EQ(got, c.want) << c.requested;
  }

  // What a press opens now, with the pinned id and for auto.
  auto rows = et::detect(linux_two);
  // Only ghostty gets an offer, so only its row may have an "install" member; the other rows leave
  // it out rather than carry null.
  auto offers = [](std::string_view id) -> std::optional<json::Value> {
    if (id == "ghostty") return json::Value(json::Object{{"action", "copy"}});
    return std::nullopt;
  };
  // The pinned konsole decides "opens", while "auto" still names what would open without a pin,
  // here gnome-terminal. Rows that are not installed keep their place with a null path.
  EXPECT_EQ(json::write(et::list_json(rows, "konsole", linux_two, offers)),
            R"({"os":"linux","preferred":"konsole","opens":{"id":"konsole","label":"Konsole"},)"
            R"("auto":{"id":"gnome-terminal","label":"GNOME Terminal"},"terminals":[)"
            R"({"id":"ghostty","label":"Ghostty","installed":false,"path":null,"system":false,"install":{"action":"copy"}},)"
            R"({"id":"gnome-terminal","label":"GNOME Terminal","installed":true,"path":"/usr/bin/gnome-terminal","system":false},)"
            R"({"id":"konsole","label":"Konsole","installed":true,"path":"/usr/bin/konsole","system":false},)"
            R"({"id":"x-terminal-emulator","label":"Terminal","installed":false,"path":null,"system":false}]})");
  // With no terminal at all, "opens" is present and null.
  EXPECT_EQ(json::write(*et::list_json(et::detect(linux_none), "auto", linux_none, offers).find("opens")), "null");

  for (auto id : {"auto", "ghostty", "terminal-app", "gnome-terminal", "konsole", "x-terminal-emulator",
                  "windows-terminal", "console"})
    EXPECT_TRUE(et::is_known(id)) << id;
  // Ids match by exact case, and "wt" is the program looked up for windows-terminal, not an id.
  for (auto id : {"Auto", "", "xterm", "wt"}) EXPECT_FALSE(et::is_known(id)) << id;
}

TEST(ExternalTerminal, WindowsTerminalWordsEscapeEverySemicolon) {
  // One backslash goes before each semicolon and existing backslashes are not doubled, so x\;
  // becomes x\\; with just one character added.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"C:\\w", "C:\\w"}, {";", "\\;"}, {"a;b;;c", "a\\;b\\;\\;c"}, {"x\\;", "x\\\\;"}};
  for (const auto& [word, escaped] : cases) EXPECT_EQ(et::wt_word(word), escaped) << word;
}

// Each case opens one folder with a requested terminal and compares the command, the start folder
// and the extra environment as one text.
TEST(ExternalTerminal, CommandLines) {
  FakeProbe linux_all;
  for (auto p : {"ghostty", "gnome-terminal", "konsole", "x-terminal-emulator"})
    linux_all.found[p] = std::string("/usr/bin/") + p;
  FakeProbe mac;
  mac.os_ = 2;
  mac.vars["HOME"] = "/Users/a";
  // This folder alone makes Ghostty installed on the made-up Mac: it is found under HOME, not
  // through a program lookup.
  mac.dirs.insert("/Users/a/Applications/Ghostty.app");
  FakeProbe win;
  win.os_ = 0;
  win.found["wt"] = "wt.exe";
  win.vars["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
  // Git's env.exe is how a shell's variables reach it through Windows Terminal: with git_bash the
  // command becomes env.exe A=1 B=2 bash.exe. plain_bash has no variables and is started directly.
  win.files.insert("C:\\Program Files\\Git\\usr\\bin\\env.exe");
  const et::Shell git_bash{"C:\\Program Files\\Git\\bin\\bash.exe", {"--login", "-i"}, {{"A", "1"}, {"B", "2"}}};
  const et::Shell plain_bash{"C:\\Program Files\\Git\\bin\\bash.exe", {"--login"}, {}};

  struct Case {
    const FakeProbe* probe;
    std::string requested, folder;
    std::optional<et::Shell> shell;
    std::string want;  // command, then "in" dir, then env
  } cases[] = {
      {&linux_all, "ghostty", "/w/a b", {}, "/usr/bin/ghostty | --working-directory=/w/a b in /w/a b"},
      {&linux_all, "gnome-terminal", "/w", {}, "/usr/bin/gnome-terminal | --working-directory=/w in /w"},
      {&linux_all, "konsole", "/w", {}, "/usr/bin/konsole | --workdir | /w in /w"},
      {&linux_all, "x-terminal-emulator", "/w", {}, "/usr/bin/x-terminal-emulator in /w"},
      {&mac, "auto", "/w", {}, "open | -na | Ghostty | --args | --working-directory=/w in /w"},
      {&mac, "terminal-app", "/w", {}, "open | -a | Terminal | /w in /w"},
      {&win, "auto", "C:\\work\\", {}, "wt.exe | -d | C:\\work in C:\\work\\"},
      {&win, "auto", "C:\\", {}, "wt.exe | -d | C:\\ in C:\\"},
      {&win, "auto", "\\\\?\\C:\\a;b", {}, "wt.exe | -d | C:\\a\\;b in C:\\a;b"},
      {&win, "auto", "C:\\w", git_bash,
       "wt.exe | -d | C:\\w | C:\\Program Files\\Git\\usr\\bin\\env.exe | A=1 | B=2 | C:\\Program "
       "Files\\Git\\bin\\bash.exe | --login | -i in C:\\w"},
      {&win, "auto", "C:\\w", plain_bash, "wt.exe | -d | C:\\w | C:\\Program Files\\Git\\bin\\bash.exe | --login in C:\\w"},
      {&win, "console", "C:\\w", git_bash, "C:\\Program Files\\Git\\bin\\bash.exe | --login | -i in C:\\w A=1 B=2"},
      {&win, "console", "C:\\w", {}, "C:\\Windows\\system32\\cmd.exe in C:\\w"},
  };
  for (const auto& c : cases) {
    RecordingLauncher l;
    auto o = et::open(*c.probe, l, c.folder, c.shell, c.requested);
    ASSERT_TRUE(o) << o.error().message;
    ASSERT_EQ(l.launched.size(), 1u);
    std::string got = words(o->command) + " in " + l.launched[0].dir;
    // The console case gets A=1 and B=2 here, through the launch's own environment, as it has no
    // env.exe in its command.
    for (const auto& [k, v] : l.launched[0].env) got += " " + k + "=" + v;
    EXPECT_EQ(got, c.want) << c.requested << " " << c.folder;
    // Of the terminals tried here, only the plain console asks for a new console window.
    EXPECT_EQ(l.launched[0].new_console, o->id == "console");
  }

  // A folder with a line break: every candidate with arguments is passed
  // over; the one without arguments still starts.
  RecordingLauncher l;
  // x-terminal-emulator takes no folder argument, as its row above shows, so the line break never
  // has to go on a command line.
  auto o = et::open(linux_all, l, "/w/a\nb", std::nullopt, "auto");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->id, "x-terminal-emulator");
  EXPECT_EQ(o->note, "Ghostty: a folder name with a line break in it cannot be opened in a terminal; GNOME Terminal: a "
                     "folder name with a line break in it cannot be opened in a terminal; Konsole: a folder name with a "
                     "line break in it cannot be opened in a terminal; opened in Terminal instead");
  // Candidates passed over count as a fallback even under "auto".
  EXPECT_TRUE(o->fell_back);
}

// Writes a shell script into the temporary folder and marks it executable, so that it can be
// launched by its path.
std::filesystem::path script(const testing::TempDir& d, const std::string& name, const std::string& body) {
  const auto p = d / name;
  testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Reads saved env output. It splits at the first '=', so a value may contain more of them, and
// skips lines that have none.
std::map<std::string, std::string> env_file_external_terminal_external_terminal(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  for (const auto& line : testing::read_lines(p))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Waits for content as well as existence, because the shell creates the target of a redirection
// before the command has written to it.
bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(p) && !testing::read_file(p).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Programs that quit at once: a zero status gives no error, any other gives a message with the
// status and, if there was one, the last line of the error output. "starting" is therefore dropped
// in favour of "bad option".
TEST(LaunchDetached, ExitsSignalsAndTheErrorOutputsLastLine) {
  testing::TempDir d;
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo starting >&2\necho bad option >&2\nexit 1\n", "quits exited with status 1: bad option"},
      {"exit 3\n", "quits exited with status 3"},
      // Killed by a signal: 128 + its number, as a terminal's child reports it.
      {"echo dying >&2\nkill -TERM $$\n", "quits exited with status 143: dying"},
      {"exit 0\n", ""},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same script. Its bare file name, not its path, opens the message.
    const auto p = script(d, "quits", c.body);
    // SIGTERM is signal 15, hence 128 + 15 = 143.
    const auto got = et::launch_detached(et::TerminalLaunch{p.string(), {}, d.path().string()});
    EXPECT_EQ(got.value_or(""), c.want) << c.body;
  }
  const auto missing = et::launch_detached(et::TerminalLaunch{(d / "none").string(), {}, d.path().string()});
  // Only the start is compared, since the rest is the reason for the failure. Here the message
  // gives the full path, unlike the exit messages.
  EXPECT_EQ(missing.value_or("").rfind("could not start " + (d / "none").string() + ": ", 0), 0u) << missing.value_or("");
}

// A program that keeps running: launch_detached must return while it lives, give it its own
// session and a filtered environment, and collect it when it ends.
TEST(LaunchDetached, OwnSessionCleanEnvironmentAndReaped) {
  testing::TempDir d;
  const auto out = d / "out";
  // Records its pid, its session, where it runs and what it got, then lives on
  // past the watch.
  const auto p = script(d, "stays",
                        "cut -d' ' -f1,6 /proc/$$/stat > '" + (d / "sid").string() + "'\n"
                        "env > '" + (d / "env").string() + "'\npwd > '" + out.string() + "'\nsleep 1.5\n");
  // Set in the test's own environment, which a child would normally inherit. PLAIN_VALUE is the
  // control: it must come through, so an emptied environment would not pass.
  rez::env::set_process("MACHINE_TOKEN", "mt-123");
  rez::env::set_process("FOO_SECRET", "s3cret");
  rez::env::set_process("PLAIN_VALUE", "kept");
  rez::env::set_process("CLAUDE_CODE_CHILD_SESSION", "1");
  const auto started = std::chrono::steady_clock::now();
  const auto got = et::launch_detached(et::TerminalLaunch{p.string(), {}, d.path().string(), {{"EXTRA", "1"}}});
  const auto took = std::chrono::steady_clock::now() - started;
  rez::env::unset_process("MACHINE_TOKEN");
  rez::env::unset_process("FOO_SECRET");
  rez::env::unset_process("CLAUDE_CODE_CHILD_SESSION");
  // The streamed *got is evaluated only if the check fails, which is when there is an error to
  // show.
  EXPECT_EQ(got, std::nullopt) << *got;
  // The script sleeps 1.5 s, so returning within 1.4 s shows that the launch did not wait for it
  // to end.
  EXPECT_LT(took, 1400ms) << "a program still running after the watch counts as started";
  // out is the last file the script writes, so once it has content, sid and env are complete.
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(text::trim(testing::read_file(out)), d.path().string());
  const auto ids = testing::read_lines(d / "sid");
  ASSERT_EQ(ids.size(), 1u);
  // Fields 1 and 6 of /proc/PID/stat are the process id and the session id; a session leader has
  // the same number in both. Splitting at spaces works because the script's name has none.
  const std::string pid = ids[0].substr(0, ids[0].find(' '));
  EXPECT_EQ(ids[0], pid + " " + pid) << "the program leads a session of its own";
  const auto env = env_file_external_terminal_external_terminal(d / "env");
  EXPECT_FALSE(env.count("MACHINE_TOKEN"));
  EXPECT_FALSE(env.count("FOO_SECRET"));
  EXPECT_FALSE(env.count("CLAUDE_CODE_CHILD_SESSION"));
  EXPECT_EQ(env.count("PLAIN_VALUE") ? env.at("PLAIN_VALUE") : "", "kept");
  EXPECT_EQ(env.count("EXTRA") ? env.at("EXTRA") : "", "1");
  // The fresh PATH: the service's own, each folder once.
  EXPECT_EQ(env.count("PATH") ? env.at("PATH") : "", agent_cli::keep_first_path(std::getenv("PATH"), ':'));
  // Once it ends, the waiter reaps it: no zombie is left.
  const std::filesystem::path proc = "/proc/" + pid;
  // The script may still be sleeping at this point, so the wait allows more than its 1.5 s.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // A zombie keeps its /proc entry until its parent waits for it, so the entry going away proves
  // that it was reaped.
  EXPECT_FALSE(std::filesystem::exists(proc)) << testing::read_file(proc / "stat");
}

}  // namespace
}  // namespace rez
