/*
 * Checks which install or update line the planners choose, and the tickets that let a tab run such
 * a line. Most tests hand the planners made-up probes and compare the result with exact arguments,
 * sentences or JSON, so they do not depend on what the machine has installed. The ticket tests
 * share one store per process: they empty it first, then carry the profile string that
 * plan_install returns into claim_ticket and ticket_argv. The found-agent test has to change the
 * environment of its own process, while the last test runs rezdev as a child with an environment
 * of its own.
 */
#include "base/env/env.hpp"
#include "terminals/shell_install/shell_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "terminals/shell_install/os_release.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace rez {
namespace {

namespace si = shell_install;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Probes over a table of found programs, a home folder and an os-release text.
si::Probes probes(std::map<std::string, std::string> programs, std::string os_release = "ID=ubuntu\n") {
  // os keeps its default, kLinux. The planners take the system as an argument, but catalogue and
  // terminal_offer get nothing but the probes.
  si::Probes p;
  // The table is captured by value because the closure is called after this function and its
  // parameter are gone.
  p.find = [programs](std::string_view n) -> std::optional<std::string> {
    auto it = programs.find(std::string(n));
    return it == programs.end() ? std::nullopt : std::optional(it->second);
  };
  // HOME is the one variable set. Plans compare program paths with it, so in these tests
  // /home/a/... is the person's own folder and /usr/bin or /opt is not.
  p.var = [](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "HOME") return "/home/a";
    return std::nullopt;
  };
  // The path is ignored: whichever file a planner asks for, it gets this text. An empty text
  // therefore means a readable file that names no distribution, not a missing file.
  p.read_file = [os_release](const std::string&) -> std::optional<std::string> { return os_release; };
  return p;
}

// The id must be one that descriptor_by_id knows, as the result is dereferenced unchecked.
const agent_cli::Descriptor& agent_shell_install(std::string_view id) { return *agent_cli::descriptor_by_id(id); }

TEST(AgentPlans, InstallLines) {
  const std::string npm_reason =
      "npm here installs into a system folder, which needs administrator rights REZ never asks for. Use a Node "
      "version manager (nvm, fnm, volta), or copy this line and run it yourself.";
  // opencode with a system-wide npm: copy, with the npm line and the agent's page.
  auto p = si::agent_install_plan(agent_shell_install("opencode"), si::kLinux, probes({{"npm", "/usr/bin/npm"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->action, "copy");
  // A copy plan still carries the full arguments, so the person has a line to copy.
  EXPECT_EQ(p->argv, (V{"npm", "install", "-g", "opencode-ai"}));
  // "node" is reported although npm was found: /usr/bin/npm lies outside /home/a, and such an npm
  // does not meet the requirement.
  EXPECT_EQ(p->missing, "node");
  EXPECT_EQ(p->reason, npm_reason);
  EXPECT_EQ(p->link->label, "OpenCode");
  // npm of a version manager inside home: the tab runs it.
  p = si::agent_install_plan(agent_shell_install("opencode"), si::kLinux,
                             probes({{"npm", "/home/a/.nvm/versions/node/v22.19.0/bin/npm"}}));
  EXPECT_EQ(p->action, "tab");
  EXPECT_EQ(p->missing, std::nullopt);
  EXPECT_EQ(p->manager, si::Manager::Npm);
  // claude without npm: its vendor script, piped to bash.
  p = si::agent_install_plan(agent_shell_install("claude"), si::kLinux, probes({}));
  // With no program found at all, a row that requires nothing can still run, so the plan is a tab.
  EXPECT_EQ(p->action, "tab");
  EXPECT_TRUE(p->pipe_to_shell);
  EXPECT_EQ(p->argv.front(), "/bin/bash");
  // For a script the shown command is the last argument alone, the script text, without the shell
  // in front of it.
  EXPECT_EQ(p->command, p->argv.back());
  // on Windows without winget and Node: the PowerShell script.
  p = si::agent_install_plan(agent_shell_install("claude"), si::kWindows, probes({}));
  EXPECT_EQ(p->action, "tab");
  EXPECT_EQ(p->argv.front(), "powershell");
  EXPECT_TRUE(p->script_url->ends_with(".ps1"));
  // gemini on Windows has only npm; without it: the Node.js reason and link.
  p = si::agent_install_plan(agent_shell_install("gemini"), si::kWindows, probes({}));
  EXPECT_EQ(p->action, "copy");
  // The link follows what is missing. Here npm is absent, so it leads to Node.js; for opencode
  // above npm was there but in a system folder, and the link stayed the agent's own page.
  EXPECT_EQ(p->link->label, "Node.js");
  EXPECT_EQ(p->reason, "Node.js (npm) is required for this install and is not on this computer. Install Node.js first, "
                       "then this row can run it.");
  // codex's vendor script runs through sh, from a temporary file.
  auto rows = si::agent_rows("codex", si::kLinux);
  EXPECT_EQ(rows.back().argv[0], "/bin/sh");
  // The && keeps a failed download from being run, and rc takes the status of download and run
  // together before a later command can replace it.
  EXPECT_NE(rows.back().argv[2].find("-o \"$t\" && sh \"$t\"; rc=$?"), std::string::npos);
  // pi installs without its package scripts.
  EXPECT_EQ(si::agent_rows("pi", si::kLinux)[0].argv, (V{"npm", "install", "-g", "--ignore-scripts",
                                                         "@earendil-works/pi-coding-agent"}));
}

// The source decides the line: npm and pnpm install the package again at @latest, native calls the
// program's own updater, and brew or unknown yield no line, just a reason.
TEST(AgentPlans, UpdateLinesBySource) {
  const auto none = probes({});
  const auto npm = probes({{"npm", "/home/a/.nvm/bin/npm"}});
  auto u = si::agent_update_plan(agent_shell_install("pi"), "npm", "/home/a/.nvm/bin/pi", si::kLinux, npm);
  // The update keeps --ignore-scripts from pi's install line; losing it would let package scripts
  // run on update but not on install.
  EXPECT_EQ(u.argv, (V{"npm", "install", "-g", "--ignore-scripts", "@earendil-works/pi-coding-agent@latest"}));
  EXPECT_EQ(u.kind, "update");
  EXPECT_EQ(u.action, "tab");
  u = si::agent_update_plan(agent_shell_install("claude"), "native", "/home/a/.local/bin/claude", si::kLinux, none);
  // The updater is called by the path that was found, not by its bare name, so the copy that was
  // found is the one updated.
  EXPECT_EQ(u.argv, (V{"/home/a/.local/bin/claude", "update"}));
  EXPECT_EQ(u.manager, si::Manager::Selfupdate);
  // A self-updater outside home is not run.
  u = si::agent_update_plan(agent_shell_install("claude"), "native", "/opt/claude", si::kLinux, none);
  EXPECT_EQ(u.action, "copy");
  u = si::agent_update_plan(agent_shell_install("codex"), "brew", "/home/linuxbrew/.linuxbrew/bin/codex", si::kLinux, none);
  EXPECT_EQ(u.action, "copy");
  // A copy plan may have nothing to copy. Whoever shows it must cope with empty arguments and no
  // manager, and fall back on the reason and the link.
  EXPECT_TRUE(u.argv.empty());
  EXPECT_EQ(u.manager, std::nullopt);
  EXPECT_EQ(u.reason, "Codex was installed from brew; update it the way it was installed. The vendor's page says how.");
  u = si::agent_update_plan(agent_shell_install("gemini"), "unknown", "/x/gemini", si::kLinux, none);
  // The source word is normally put into the sentence, as with "brew" above; "unknown" is replaced
  // by "some other way".
  EXPECT_EQ(u.reason, "Gemini CLI was installed some other way; update it the way it was installed. The vendor's page "
                      "says how.");
  u = si::agent_update_plan(agent_shell_install("codex"), "pnpm", "/home/a/.local/share/pnpm/codex", si::kLinux, none);
  EXPECT_EQ(u.action, "copy");
  // Unlike brew, pnpm has a line of its own, so the arguments are kept. The plan is a copy because
  // the probes find no pnpm, even though codex lies in a pnpm folder.
  EXPECT_EQ(u.missing, "pnpm");
  EXPECT_EQ(u.argv, (V{"pnpm", "add", "-g", "@openai/codex@latest"}));
}

TEST(ToolPlans, ByOperatingSystemAndDistribution) {
  auto fish = si::tool_plan(*si::tool_by_id("fish"), si::kLinux, probes({}));
  // Comparing the whole text also fixes the order of the keys and the spelling needsAdmin. Nothing
  // is missing here; the sudo line alone makes it a copy.
  EXPECT_EQ(json::to_json(*fish),
            R"({"action":"copy","manager":"apt","argv":["sudo","apt","install","fish"],"command":"sudo apt install fish",)"
            R"("reason":"This needs administrator rights, which REZ never asks for: copy the line and run it in a terminal.",)"
            R"("needsAdmin":true,"link":{"label":"Fish","url":"https://fishshell.com"}})");
  auto ghostty = si::tool_plan(*si::tool_by_id("ghostty"), si::kLinux, probes({}));
  EXPECT_TRUE(ghostty->argv.empty());
  EXPECT_EQ(ghostty->reason, "Ghostty has no line for this distribution here; its page says how.");
  EXPECT_EQ(ghostty->manager, std::nullopt);
  // No plan at all differs from Ghostty's plan without a line: Git Bash has nothing for Linux,
  // while Ghostty still gives a reason and its page.
  EXPECT_FALSE(si::tool_plan(*si::tool_by_id("git-bash"), si::kLinux, probes({})));
  // ID_LIKE decides for a derivative; without a known word the found manager.
  EXPECT_EQ(si::tool_plan(*si::tool_by_id("zsh"), si::kLinux, probes({}, "ID=foo\nID_LIKE=\"rhel fedora\"\n"))->manager,
            si::Manager::Dnf);
  EXPECT_EQ(si::tool_plan(*si::tool_by_id("zsh"), si::kLinux, probes({{"pacman", "/usr/bin/pacman"}}, ""))->manager,
            si::Manager::Pacman);
  // pwsh on Ubuntu has no apt line: its snap line when snap is there.
  EXPECT_EQ(si::tool_plan(*si::tool_by_id("pwsh"), si::kLinux, probes({{"snap", "/usr/bin/snap"}}))->argv,
            (V{"sudo", "snap", "install", "powershell", "--classic"}));
  auto mac = si::tool_plan(*si::tool_by_id("nu"), si::kMacos, probes({{"brew", "/opt/homebrew/bin/brew"}}));
  // Where brew lies does not matter the way it does for npm: /opt/homebrew is outside HOME, and
  // the line still runs in a tab.
  EXPECT_EQ(mac->action, "tab");
  auto win = si::tool_plan(*si::tool_by_id("wsl"), si::kWindows, probes({}));
  EXPECT_EQ(win->reason, "This Windows has no wsl.exe; WSL needs Windows 10 version 2004 or Windows 11.");
}

// A shown word is quoted only when it is empty or holds one of the seven
// characters; a double quote inside gets a backslash, a backslash stays one.
TEST(ToolPlans, DisplayWordsQuoteOnlyWhatNeedsIt) {
  // The seven are the space, both kinds of quote, the backslash, $, & and ;. Since a backslash is
  // not doubled and $ stays bare between the quotes, the result is text to read, not an exact
  // shell quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"--id=Git.Git/x-1", "--id=Git.Git/x-1"},
      {"C:\\Tools", "\"C:\\Tools\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"$HOME", "\"$HOME\""},
      {"a&b", "\"a&b\""},
      {"a;b", "\"a;b\""},
      {"\t", "\t"},  // a tab is none of the seven
  };
  for (const auto& [word, shown] : cases) EXPECT_EQ(si::display_word(word), shown) << word;
}

TEST(ToolPlans, CatalogueAndTerminalOffers) {
  const auto p = probes({});
  auto cat = si::catalogue(p);
  V ids;
  for (const auto& e : cat.as_array()) ids.push_back(e.find("id")->as_string());
  EXPECT_EQ(ids, (V{"git-bash", "pwsh", "wsl", "windows-terminal", "ghostty", "fish", "zsh", "nu"}));
  // A tool without a plan keeps its entry, with install set to null, instead of dropping out of
  // the list.
  EXPECT_TRUE(cat.as_array()[0].find("install")->is_null());  // no Git Bash line on Linux
  auto ghostty = si::terminal_offer("ghostty", p);
  ASSERT_TRUE(ghostty);
  // An offer does not promise a line that can run: this one carries just the reason.
  EXPECT_EQ(ghostty->find("install")->find("reason")->as_string(),
            "Ghostty has no line for this distribution here; its page says how.");
  EXPECT_FALSE(si::terminal_offer("konsole", p));
  // The two refusals differ: konsole is not in the catalogue, while fish is, but as a shell and
  // not a terminal.
  EXPECT_FALSE(si::terminal_offer("fish", p));
}

TEST(PlanForms, RecordsWslLineAndCommandText) {
  si::AgentInstallPlan p;
  p.action = "tab";
  p.kind = "install";
  auto v = json::to_value(p);
  V keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // The seven keys of InstallPlan come first and in the same order, then the four extra ones.
  // Optional fields left unset are listed too, as null.
  EXPECT_EQ(keys, (V{"action", "manager", "argv", "command", "reason", "needsAdmin", "link", "kind", "pipeToShell",
                     "scriptUrl", "missing"}));
  EXPECT_TRUE(v.find("scriptUrl")->is_null());
  // Replacement goes by character, not by byte: U+0085 is a control character of two bytes in
  // UTF-8 and becomes a single '?', while the two bytes of U+00E9 stay as they are.
  EXPECT_EQ(si::render_command({"a\tb", "c\u0085d", "\u00e9"}), "a?b c?d \u00e9");
  EXPECT_EQ(si::wsl_install_line(agent_shell_install("opencode"), "Ubuntu-22.04"),
            "wsl -d Ubuntu-22.04 -e bash -lc \"npm install -g opencode-ai\"");
  // The distribution name goes into the line without quotes, so a name with a space is refused.
  EXPECT_EQ(si::wsl_install_line(agent_shell_install("opencode"), "Ubuntu 22"), std::nullopt);
  // Without pipefail a pipe returns the status of its last command, and a failed curl could pass
  // for a finished install.
  EXPECT_TRUE(si::wsl_install_line(agent_shell_install("claude"), "Debian")->starts_with("wsl -d Debian -e bash -lc \"set -o pipefail; curl"));
  // This name also begins with "agent-", so the longer prefix has to win; otherwise the id would
  // be read as "update-codex".
  auto parsed = si::parse_agent_profile("agent-update-codex");
  EXPECT_EQ(parsed->first->id, "codex");
  EXPECT_EQ(parsed->second, "update");
  EXPECT_EQ(si::parse_agent_profile("agent-pi")->second, "install");
  EXPECT_FALSE(si::parse_agent_profile("agent-agy"));
  EXPECT_EQ(si::acp_adapter("acp-codex")->version, "2.5.0");
  // pi is a known agent but has no adapter, so being an agent id is not enough here.
  EXPECT_FALSE(si::acp_adapter("acp-pi"));
}

TEST(OsRelease, Fields) {
  // One text covers the forms a value can take: bare, in double quotes with escaped quotes inside,
  // and in single quotes, plus a comment line to skip.
  auto r = os_release::parse("# x\nNAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 24.04 \\\"LTS\\\"\"\n"
                             "VERSION_ID='24.04'\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "ubuntu");
  EXPECT_EQ(r->id_like, V{"debian"});
  EXPECT_EQ(r->pretty_name, "Ubuntu 24.04 \"LTS\"");
  EXPECT_EQ(r->version_id, "24.04");
  // With NAME alone the whole result is none, so a caller must check it before reading a field.
  EXPECT_FALSE(os_release::parse("NAME=x\n\n"));
  // The machine's own file reads.
  if (fs::exists("/etc/os-release")) EXPECT_TRUE(os_release::parse(testing::read_file("/etc/os-release"))->id);
}

TEST(Tickets, MadeClaimedOnceAndExpired) {
  // Time moves only through advance. The clock is not handed to the ticket functions, so it has to
  // exist before the first ticket is made and last until the final check.
  clock::ManualMonotonic mono;
  si::forget_tickets();
  const auto p = probes({});
  // "2.0.0" is the version before the install; the ticket keeps it and the claim below returns it
  // as before. The last argument, the found agent, matters for updates and is empty here.
  auto made = si::plan_install("agent-claude", si::kLinux, p, "2.0.0", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  V keys;
  for (const auto& [k, _] : made->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"ok", "id", "label", "profile", "title", "argv", "command"}));
  const std::string profile = made->find("profile")->as_string();
  EXPECT_TRUE(rez::testing::matches(profile, "^install:agent-claude:[0-9a-f]{32}$")) << profile;
  EXPECT_EQ(made->find("title")->as_string(), "Install Claude");
  const std::string nonce = profile.substr(profile.rfind(':') + 1);

  auto claim = si::claim_ticket(profile);
  ASSERT_TRUE(claim);
  EXPECT_EQ((*claim)->kind, "install");
  EXPECT_EQ((*claim)->before, "2.0.0");
  // A claim uses the ticket up, so a second one gets the same sentence as a ticket that never
  // existed.
  EXPECT_EQ(si::claim_ticket(profile).error(), si::no_press_sentence("Claude"));
  EXPECT_TRUE(si::ticket_argv(profile));  // the started tab's line still reads for a day
  // A ticket belongs to its name as well as its nonce: claude's nonce under codex finds nothing,
  // and the error names the agent that was asked for.
  EXPECT_EQ(si::ticket_argv("install:agent-codex:" + nonce).error(), si::no_press_sentence("Codex"));
  EXPECT_EQ(si::claim_ticket("install:agent-codex:" + nonce).error(), si::no_press_sentence("Codex"));
  // Malformed profiles lack the prefix, the name or the nonce. The sentence then says "this tab",
  // even where a name such as agent-claude could be read.
  for (const char* bad : {"install:agent-claude:", "install::abc", "shell", "install:x"})
    EXPECT_EQ(si::ticket_argv(bad).error(), si::no_press_sentence("this tab")) << bad;
  EXPECT_EQ(si::ticket_argv("install:nope:" + nonce).error(), "'nope' is not something REZ installs");

  // An unclaimed ticket is gone after 60 s.
  auto late = si::plan_install("agent-opencode", si::kLinux, probes({{"npm", "/home/a/.nvm/bin/npm"}}), std::nullopt,
                               std::nullopt);
  ASSERT_TRUE(late);
  const std::string late_profile = late->find("profile")->as_string();
  // The limit is exact: at 59,999 ms the ticket still reads, and one more millisecond makes 60,000
  // and ends it.
  mono.advance(59'999);
  EXPECT_TRUE(si::ticket_argv(late_profile));
  mono.advance(1);
  EXPECT_EQ(si::claim_ticket(late_profile).error(), si::no_press_sentence("OpenCode"));
  // This is the claimed ticket from the start of the test. By now 86,460,000 ms have passed since
  // its claim, more than the day for which its line stays readable.
  mono.advance(86'400'000);
  EXPECT_EQ(si::ticket_argv(profile).error(), si::no_press_sentence("Claude"));
}

TEST(Tickets, Refusals) {
  si::forget_tickets();
  const auto p = probes({});
  // Each refusal happens before a ticket is made. For fish and acp-codex a plan does exist, but it
  // is a copy, and its reason becomes the error.
  const std::pair<const char*, std::string> cases[] = {
      {"git-bash", "Git Bash is not offered on this operating system"},
      {"nope", "'nope' is not something REZ installs"},
      {"graphify", "Graphify is not offered on this operating system"},
      {"agent-update-claude", "Claude is not found on this computer, so there is nothing to update; install it instead"},
      {"fish", "This needs administrator rights, which REZ never asks for: copy the line and run it in a terminal."},
      {"acp-codex", "Node.js (npm) is required for this install and is not on this computer. Install Node.js first, "
                    "then this row can run it."},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(si::plan_install(name, si::kLinux, p, std::nullopt, std::nullopt).error(), want) << name;
  // The name refused above is accepted once a found agent is passed. Its path lies inside /home/a,
  // so its own updater may run in a tab.
  auto upd = si::plan_install("agent-update-claude", si::kLinux, p, "1.0", si::FoundAgent{"native", "/home/a/.local/bin/claude"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->find("title")->as_string(), "Update Claude");
  // The escape codes turn bold on and off again. The line ends in \r\n because a terminal needs
  // the carriage return to go back to the first column.
  EXPECT_EQ(si::echo_line({"a", "b"}), "\x1b[1m$ a b\x1b[0m\r\n");
}

TEST(Tickets, FiftyConcurrentClaimsOneWins) {
  si::forget_tickets();
  auto made = si::plan_install("agent-claude", si::kLinux, probes({}), std::nullopt, std::nullopt);
  ASSERT_TRUE(made);
  const std::string profile = made->find("profile")->as_string();
  std::atomic<int> wins{0}, ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      // Threads wait here until all 50 have started, so the claims fall close together. Without
      // this the first thread could be done before the last one exists, and the race would go
      // untested.
      ++ready;
      while (ready < 50) std::this_thread::yield();
      if (si::claim_ticket(profile)) ++wins;
    });
  // Joining comes before reading wins, and keeps the locals alive that the threads use by
  // reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
}

// The mode matters, since a search for programs looks for executable files. Callers create no
// folders beforehand and rely on write_file for that.
void make_program_shell_install(const fs::path& p, const std::string& body) {
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// Through rezdev with a fake npm (npm cannot run here; the fake only has to
// be found): outside HOME the line is for copying, inside a version
// manager's folder it runs in a tab.
// The update planner's look at an agent on this machine (a fake pi; the
// real one cannot exist here): found where the search finds it, with its
// source, and told when that source is not the one it saw last.
TEST(FoundAgent, SourceAndWhetherItChanged) {
  testing::TempDir w;
  const fs::path home = w / "home", nvm = home / ".nvm/versions/node/v22.19.0/bin", local = home / ".local/bin";
  // found_agent takes no probes and looks at the real process, so HOME, NVM_DIR and PATH are
  // changed here. An NVM_DIR left over from the machine could lead the search out of the temporary
  // home.
  rez::env::set_process("HOME", home.c_str());
  rez::env::unset_process("NVM_DIR");
  const auto& pi = *agent_cli::descriptor_by_id("pi");
  rez::env::set_process("PATH", (w / "none").c_str());
  EXPECT_FALSE(si::found_agent(pi));
  make_program_shell_install(nvm / "pi", "exit 0");
  rez::env::set_process("PATH", nvm.c_str());
  (void)si::found_agent(pi);
  // The look just before, whose result is dropped, sets the remembered source to npm. This second
  // look then compares npm with npm and reports no change, whatever was remembered earlier.
  auto a = si::found_agent(pi);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, (nvm / "pi").string());
  EXPECT_EQ(a->source, "npm");
  EXPECT_FALSE(a->source_changed);
  // PATH still points at this folder, so the old copy has to go before the one in .local/bin can
  // be found.
  fs::remove(nvm / "pi");
  make_program_shell_install(local / "pi", "exit 0");  // found in the tool folders now
  auto b = si::found_agent(pi);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, "native");
  EXPECT_TRUE(b->source_changed);
  // Looking also stores the new source, so a change is reported once: the look before said native
  // after npm, this one native after native.
  EXPECT_FALSE(si::found_agent(pi)->source_changed);
  auto here = probes({});
  // HOME must be the temporary home here. With /home/a from the helper, the found path would lie
  // outside home.
  here.var = [&](const char* n) { return std::string_view(n) == "HOME" ? std::optional(home.string()) : std::nullopt; };
  EXPECT_EQ(si::agent_update_plan(pi, b->source, b->path, si::kLinux, here).argv, (V{b->path, "update"}));
}

TEST(InstallRezdev, PlansAndTicketsOnThisMachine) {
  testing::TempDir w;
  const fs::path f = w / "f", home = w / "home", nvm = home / ".nvm/versions/node/v22.19.0/bin";
  make_program_shell_install(f / "npm", "exit 0");
  make_program_shell_install(nvm / "npm", "exit 0");
  const std::string bin = (testing::bin_dir() / "rezdev").string();
  const std::string env = "env HOME=" + home.string() + " NVM_DIR= ";
  auto run = [&](const std::string& path, const std::string& args, const std::string& in = "") {
    // PATH holds just the folders under test, so rezdev is called by its full path. The parts are
    // joined without quotes, so none of the paths may contain a space.
    return testing::run_shell(env + "PATH=" + path + " " + bin + " install " + args, in);
  };
  auto r = run(f.string(), "plan agent-opencode");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  EXPECT_EQ(v->find("action")->as_string(), "copy");
  EXPECT_EQ(v->find("missing")->as_string(), "node");
  // Both folders hold an npm and the first one on PATH counts; with the order reversed the plan
  // would be a copy again.
  r = run(nvm.string() + ":" + f.string(), "plan agent-opencode");
  EXPECT_EQ(json::parse(r.out)->find("action")->as_string(), "tab");
  r = run(f.string(), "plan agent-claude");
  EXPECT_TRUE(*json::parse(r.out)->find("pipeToShell")->get_bool());
  r = run(f.string(), "wsl-line opencode Ubuntu-22.04");
  EXPECT_EQ(json::parse(r.out)->as_string(), "wsl -d Ubuntu-22.04 -e bash -lc \"npm install -g opencode-ai\"");
  r = run(f.string(), "update-plan codex --source brew --path /opt/homebrew/bin/codex");
  EXPECT_EQ(json::parse(r.out)->find("kind")->as_string(), "update");

  // All five commands go to one process, because tickets live in its memory. claim and argv name
  // no profile and refer to the ticket made before.
  r = run(f.string(), "tickets", "make agent-claude\nclaim\nclaim\nargv\nmake nope\n");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json::Value> answers;
  std::size_t start = 0;
  // Relies on a newline after each answer, the last one included: end + 1 is then either the start
  // of the next answer or the size of the output, which ends the loop.
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    answers.push_back(*json::parse(r.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_TRUE(*answers[0].find("ok")->get_bool());
  EXPECT_TRUE(*answers[1].find("ok")->get_bool());
  EXPECT_EQ(answers[2].find("error")->as_string(), si::no_press_sentence("Claude"));
  EXPECT_TRUE(answers[3].find("argv")->is_array());
  // A refused make is answered like the other commands and does not end the run, which still exits
  // with 0.
  EXPECT_EQ(answers[4].find("error")->as_string(), "'nope' is not something REZ installs");
}

}  // namespace
}  // namespace rez
