// Git target addresses: the parse with its checks in order, opening, and the
// texts made from an address.
#include <gtest/gtest.h>

#include <string>

#include "sync/gitremote/address.hpp"

namespace rez::sync::gitremote {
namespace {

// Flattens a parse result into one string, so that a table row can compare the form, user, host,
// port and folder at once. The folder stands in brackets so that an empty one still shows, as in
// "scp me@host []". The port is printed from its number, so "0022" appears as 22.
std::string shown(const Result<RemoteAddress, std::string>& r) {
  if (!r) return "error: " + r.error();
  if (const auto* s = std::get_if<SshAddress>(&*r))
    return std::string(s->scp_form ? "scp " : "ssh ") + (s->user ? *s->user + "@" : "") + s->host +
           (s->port ? ":" + std::to_string(*s->port) : "") + " [" + s->folder + "]";
  if (const auto* h = std::get_if<HttpsAddress>(&*r)) return "https " + h->url;
  return "local " + std::get<LocalAddress>(*r).path;
}

TEST(GitAddress, Parses) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  ", "error: the address is empty"},
      {"-oProxyCommand=x", "error: an address cannot start with a dash"},
      {"host:a\tb", "error: an address cannot hold a control character"},
      {"ssh://host", "error: the address has no folder after the host (ssh://user@host/folder)"},
      {"ssh://host/", "ssh host [/]"},
      {"ssh://me@host:2222/srv/rez", "ssh me@host:2222 [/srv/rez]"},
      {"ssh://@host/x", "error: the user name in the address is not usable"},
      {"ssh://me:pw@host/x", "error: a password in the address is not allowed: ssh signs in with a key"},
      {"ssh://-me@host/x", "error: the user name in the address is not usable"},
      {"ssh://host:/x", "error:  is not a port"},
      {"ssh://host:70000/x", "error: 70000 is not a port"},
      {"ssh://host:+22/x", "ssh host:22 [/x]"},
      {"ssh://host:0022/x", "ssh host:22 [/x]"},
      {"ssh://host:-22/x", "error: -22 is not a port"},
      {"ssh://[::1]/x", "ssh [::1] [/x]"},
      {"ssh://[::1]:22/x", "ssh [::1]:22 [/x]"},
      {"ssh://-host/x", "error: the address has no host"},
      {"ssh://me@/x", "error: the address has no host"},
      {"ssh://host/~/x", "ssh host [/~/x]"},
      {"SSH://host/x", "error: only ssh://, https:// and http:// addresses (or user@host:folder) are supported"},
      {"ftp://host/x", "error: only ssh://, https:// and http:// addresses (or user@host:folder) are supported"},
      {"ext::sh -c x", "error: a transport that starts a program is not allowed"},
      {"me@[::1]:x", "error: a transport that starts a program is not allowed"},
      {"https://h/x//", "https https://h/x"},
      {"http://h", "https http://h"},
      {"https://tok@h/x", "error: a user or token in the address is not allowed: give REZ the credential, not the address"},
      {"file:///srv/x", "local /srv/x"},
      {"/srv/rez", "local /srv/rez"},
      {"C:\\rez", "local C:\\rez"},
      {"c:/rez", "local c:/rez"},
      {"a/b:c", "local a/b:c"},
      {":x", "local :x"},
      {"relative", "local relative"},
      {"me@host:", "scp me@host []"},
      {"host:rez/place", "scp host [rez/place]"},
      {"@host:x", "error: the user name in the address is not usable"},
      {"me@:x", "error: the address has no host"},
      {"-x@host:y", "error: an address cannot start with a dash"},
  };
  // The address is added to the failure message because all rows fail at this same line.
  for (const auto& c : cases) EXPECT_EQ(shown(parse_address(c.text)), c.want) << c.text;
}

TEST(GitAddress, OpenChecksFoldersAndPaths) {
  // Opens a target with an optional key file and known_hosts file and gives "ok" or the error
  // text. A missing argument leaves the setting unset, which differs from the empty string tested
  // below.
  auto opened = [](std::string address, std::optional<std::string> key = {}, std::optional<std::string> known = {}) {
    GitRemoteSettings s;
    s.address = std::move(address);
    s.identity_file = std::move(key);
    s.known_hosts_file = std::move(known);
    auto t = open(std::move(s));
    return t ? std::string("ok") : t.error();
  };
  const std::string bad_folder =
      "the folder on the other machine has a character REZ will not put in a command (a quote, backslash, $ or backtick)";
  // A double quote passes: the folder is placed between single quotes, where a double quote is an
  // ordinary character.
  EXPECT_EQ(opened("host:with \"quote\""), "ok");
  EXPECT_EQ(opened("host:$HOME/x"), bad_folder);
  EXPECT_EQ(opened("ssh://host/it's"), bad_folder);
  EXPECT_EQ(opened("host:a`b`"), bad_folder);
  EXPECT_EQ(opened("/local/$x"), "ok");  // only folders on another computer go into commands
  // Empty paths are accepted just like unset ones. The two cases after it show what is refused: a
  // leading dash, which could be read as an option, and a single quote.
  EXPECT_EQ(opened("host:x", "", ""), "ok");
  EXPECT_EQ(opened("host:x", std::nullopt, "-oProxy"), "the known_hosts file path is not usable");
  EXPECT_EQ(opened("host:x", "a'b"), "the key file path is not usable");
  // An address that does not parse makes open fail with the parser's own text.
  EXPECT_EQ(opened("ssh://host"), "the address has no folder after the host (ssh://user@host/folder)");
}

TEST(GitAddress, ShellFormsAndUrls) {
  struct Folder {
    const char* folder;
    const char* shell;
  } folders[] = {
      {"~", "\"$HOME\""},          {"~/", "\"$HOME\""},           {"~/rez/x/", "\"$HOME\"/'rez/x'"},
      {"/srv/rez/", "'/srv/rez'"}, {"rez", "\"$HOME\"/'rez'"},     {"", "\"$HOME\"/''"},
      {"/", "\"$HOME\"/''"},       {"~other", "\"$HOME\"/'~other'"}, {"/~/x", "'/~/x'"},
  };
  // "$HOME" stays in double quotes so that the remote shell expands it, while the rest is literal
  // in single quotes. That is why "~other" means a folder of that name in the home and not another
  // user's home.
  for (const auto& f : folders) EXPECT_EQ(folder_shell(f.folder), f.shell) << f.folder;

  struct Word {
    const char* word;
    const char* quoted;
  } words[] = {{"", ""}, {"-o", "-o"}, {"UserKnownHostsFile=/a/b", "UserKnownHostsFile=/a/b"},
               {"a b", "'a b'"}, {"it's", "'it'\\''s'"}, {"C:\\keys\\id", "'C:\\keys\\id'"}, {"\u00e9", "'\u00e9'"}};
  // A word of plain characters stays bare; a space, backslash, quote or non-ASCII letter brings
  // quotes. A single quote closes the quoted part, adds an escaped quote and opens it again, so
  // it's becomes 'it'\''s'.
  for (const auto& w : words) EXPECT_EQ(shell_quote(w.word), w.quoted) << w.word;

  // Every address passed in has to open, because the result is dereferenced right after the check.
  auto url = [](std::string address, bool plain, std::string project, bool ws = false) {
    GitRemoteSettings s;
    s.address = std::move(address);
    s.plain = plain;
    auto t = open(std::move(s));
    EXPECT_TRUE(t);
    auto u = repo_url(*t, project, ws);
    return u ? *u : "error: " + u.error().message;
  };
  EXPECT_EQ(url("ssh://me@host:2222/srv/rez/", false, "p"), "ssh://me@host:2222/srv/rez/repos/p.git");
  EXPECT_EQ(url("ssh://host/", false, "p"), "ssh://host/repos/p.git");
  EXPECT_EQ(url("me@host:", false, "p"), "me@host:repos/p.git");  // the home, where the scripts make it
  EXPECT_EQ(url("me@host:/", false, "p"), "me@host:/repos/p.git");
  EXPECT_EQ(url("ssh://host/~/x", false, "p"), "ssh://host/~/x/repos/p.git");
  // For the workspace the project is not looked at, so an empty one is fine, and plain leaves out
  // the repos/ level.
  EXPECT_EQ(url("host:place/", true, "", true), "host:place/_workspace.git");
  EXPECT_EQ(url("https://git.example/team/", true, "p"), "https://git.example/team/p.git");
  EXPECT_EQ(url("/srv/rez//", false, "p"), "/srv/rez/repos/p.git");
  EXPECT_EQ(url("/srv/rez", false, "Bad Id"), "error: Bad Id is not a project id");

  // The scripts' folder is the one git's URL reaches.
  auto scripts = [](std::string address) {
    GitRemoteSettings st;
    st.address = std::move(address);
    return target_folder_shell(*open(st));
  };
  EXPECT_EQ(scripts("ssh://host/"), "'/'");
  EXPECT_EQ(scripts("host:/"), "'/'");
  EXPECT_EQ(scripts("host:"), "\"$HOME\"/''");
  EXPECT_EQ(scripts("ssh://host/~/x/"), "\"$HOME\"/'x'");
  EXPECT_EQ(scripts("ssh://host/~"), "\"$HOME\"");
  // Only "~" alone or followed by a slash means the home here; "/~other" remains an absolute path.
  EXPECT_EQ(scripts("ssh://host/~other"), "'/~other'");
  EXPECT_EQ(scripts("host:~/x"), "\"$HOME\"/'x'");

  GitRemoteSettings s;
  s.address = "ssh://me@host/x";
  GitRemoteTarget t = *open(s);
  EXPECT_EQ(repos_shell(t), "'/x'/repos");
  EXPECT_EQ(who(t), "me@host");
  // The same settings object is reused, so plain, once set, also holds for the https address
  // below.
  s.address = "host:x";
  s.plain = true;
  t = *open(s);
  EXPECT_EQ(repos_shell(t), "\"$HOME\"/'x'");
  EXPECT_EQ(who(t), "host");
  s.address = "https://h/x";
  EXPECT_EQ(who(*open(s)), "the other machine");
}

}  // namespace
}  // namespace rez::sync::gitremote
