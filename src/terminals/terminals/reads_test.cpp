// The path guard and the two reads, on real files in a temporary folder and
// the test's private home.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "terminals/terminals/reads.hpp"

namespace fs = std::filesystem;
namespace t = rez::terminals;
using rez::testing::write_file;

namespace {

// A missing or non-string member yields a marker naming the key, so a failed comparison shows
// which one was absent instead of crashing on a null pointer.
std::string str_reads(const rez::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

struct Refused {
  std::uint16_t status = 0;
  std::string sentence;
  bool operator==(const Refused&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Refused& r) { return o << r.status << " " << r.sentence; }

// Folds both outcomes into one shape: a path let through becomes status 200 with its canonical
// path, so one table can hold refusals and successes.
Refused refused(std::string_view path) {
  auto r = t::check_readable_path(path);
  if (r) return {200, r->path.string()};
  return {r.error().status, r.error().message};
}

// Each test gets its own temporary folder, and p() turns a name inside it into the absolute path
// the guard demands.
class Reads : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  fs::path home = rez::paths::home_dir();
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
};

}  // namespace

// Pins the order of the checks: the form of the path (400), its spelling (403), whether it
// resolves (404), where it leads (403), and last the file type (400). Several 403 cases name files
// that the test never creates, so a guard that touched the disk first would answer 404 for them.
TEST_F(Reads, TheGuardRefusesInItsOrder) {
  write_file(dir / "ok.txt", "fine");
  // The whole name equals a key extension but has no dot, so the guard must let it through.
  write_file(dir / "pem", "three letters are not an extension");
  write_file(home / ".ssh/config", "Host x");
  write_file(rez::paths::xdg_config_home() / "rez-zevireru/settings.json", "{}");
  write_file(rez::paths::rez_data_dir() / "grants.json", "[]");
  fs::create_directories(dir / "folder");
  // The name looks like text, but opening a FIFO for reading could wait for a writer; the guard
  // has to refuse it from its file type alone.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // These two links have harmless names and hidden targets, so only the check of the canonical
  // path can refuse them.
  fs::create_symlink(home / ".ssh/config", dir / "innocent.txt");
  fs::create_symlink(rez::paths::rez_data_dir() / "grants.json", dir / "plain.json");
  // A link by itself is no reason to refuse: this one must pass and answer with the path of its
  // target.
  fs::create_symlink(dir / "ok.txt", dir / "link-to-ok.txt");
  const std::string own = "this is REZ's own settings folder; it is not shown";

  struct Case {
    std::string path;
    Refused want;
  };
  // The second path has 4097 bytes, one over kMaxPathBytes. The third is built with an explicit
  // length of 8, because a plain C string would end at its NUL and lose the case being tested.
  const Case cases[] = {
      {"", {400, "path is not a path"}},
      {"/" + std::string(4096, 'a'), {400, "path is not a path"}},
      {std::string("/tmp/a\0b", 8), {400, "path is not a path"}},
      {"notes/a.txt", {400, "path must be absolute: the pane's link already resolved it"}},
      {"/srv/.SSH/config", {403, "'.SSH' holds keys and sign-ins; REZ does not show what is in it"}},
      {"/srv/x/.password-store/a.gpg", {403, "'.password-store' holds keys and sign-ins; REZ does not show what is in it"}},
      {"/u/AppData/Roaming/GitHub CLI/hosts.yml",
       {403, "'Roaming/GitHub CLI' holds a sign-in; REZ does not show what is in it"}},
      {"/u/.config/gh/hosts.yml", {403, "'.config/gh' holds a sign-in; REZ does not show what is in it"}},
      {"/srv/keys/id_rsa.pub", {403, "'id_rsa.pub' looks like a key or a credential; REZ does not show it"}},
      {"/srv/server.PEM", {403, "'server.PEM' looks like a key or a credential; REZ does not show it"}},
      {"/srv/.Netrc", {403, "'.Netrc' looks like a key or a credential; REZ does not show it"}},
      {(rez::paths::xdg_config_home() / "rez-zevireru/settings.json").string(), {403, own}},
      {(home / ".config/rez-suite/x.txt").string(), {403, own}},
      // The service's data folder holds grants, vault files and logs with
      // names that pass every other rule.
      {(rez::paths::rez_data_dir() / "grants.json").string(), {403, own}},
      {(rez::paths::rez_data_dir() / "logs/2026-01-01.log").string(), {403, own}},
      // Links are judged where they lead.
      {p("innocent.txt"), {403, "'.ssh' holds keys and sign-ins; REZ does not show what is in it"}},
      {p("plain.json"), {403, own}},
      {p("missing.txt"), {404, p("missing.txt") + ": No such file or directory (os error 2)"}},
      {p("folder"), {400, "path is not a regular file"}},
      {p("pipe.txt"), {400, "path is not a regular file"}},
      {p("ok.txt"), {200, fs::canonical(dir / "ok.txt").string()}},
      {p("link-to-ok.txt"), {200, fs::canonical(dir / "ok.txt").string()}},
      {p("pem"), {200, fs::canonical(dir / "pem").string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.path), c.want) << c.path;

  // A path of exactly 4096 bytes is a path (it is just not there).
  std::string longest = "/" + std::string(4095, 'a');
  // The length check passes and resolving the path fails instead; any error from fs::canonical is
  // answered with 404.
  EXPECT_EQ(refused(longest).status, 404);
}

TEST_F(Reads, TheDataFolderNamedByTheVariableIsHidden) {
  write_file(dir / "data/vault/entries.json", "{}");
  // The variable must be set before the guard and the folder list are asked. Both results are kept
  // and the variable is cleared before the expectations, so the changed data folder does not reach
  // later tests in this process.
  rez::env::set_process("REZ_DATA_DIR", (dir / "data").string());
  const auto r = refused(p("data/vault/entries.json"));
  const auto folders = t::hidden_folders();
  rez::env::unset_process("REZ_DATA_DIR");
  EXPECT_EQ(r, (Refused{403, "this is REZ's own settings folder; it is not shown"}));
  EXPECT_NE(std::find(folders.begin(), folders.end(), fs::canonical(dir / "data")), folders.end());
}

TEST_F(Reads, HiddenFoldersListsKeysSignInsAndOwnFolders) {
  // An APPDATA inherited from the environment would already add its folders and spoil the count
  // compared further down.
  rez::env::unset_process("APPDATA");
  auto folders = t::hidden_folders();
  const auto has = [&](const fs::path& f) { return std::find(folders.begin(), folders.end(), f) != folders.end(); };
  EXPECT_TRUE(has(home / ".ssh"));
  EXPECT_TRUE(has(home / ".password-store"));
  EXPECT_TRUE(has(home / ".config/gh"));
  EXPECT_TRUE(has(rez::paths::xdg_config_home() / "hub"));
  EXPECT_TRUE(has(home / ".config/rez-zevireru"));
  EXPECT_TRUE(has(rez::paths::rez_data_dir()));
  // The size without APPDATA is the baseline: setting the variable must add exactly three folders
  // and drop none from the count.
  const auto without = folders.size();
  rez::env::set_process("APPDATA", (dir / "Roaming").c_str());
  folders = t::hidden_folders();
  rez::env::unset_process("APPDATA");
  EXPECT_EQ(folders.size(), without + 3);
  EXPECT_TRUE(has(dir / "Roaming/GitHub CLI"));
}

TEST_F(Reads, TextNames) {
  // "README" matches by exact name, so "readme" fails, yet "notes.MD" passes because extensions
  // are lowered first. ".bashrc" counts as a name without an extension, and "tar" is not in the
  // list.
  const std::pair<const char*, bool> names[] = {{"README", true},     {"readme", false}, {"notes.MD", true},
                                                {"Makefile", true},   {"a.rs", true},    {"x.tex", true},
                                                {"photo.png", false}, {".bashrc", false}, {"archive.tar", false}};
  for (auto [n, want] : names) EXPECT_EQ(t::is_text_name(fs::path("/x") / n), want) << n;
}

TEST_F(Reads, ReadFileAnswersTextWithItsCaps) {
  write_file(dir / "a.txt", "hello\n");
  auto ok = t::read_file(p("a.txt"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(rez::json::write(*ok).substr(0, 1), "{");
  // The members are compared as an ordered list, so moving a push_back in read_file fails this
  // test even if the content stays the same.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ok->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "text", "bytes", "mtimeMs", "truncated"}));
  EXPECT_EQ(str_reads(*ok, "name"), "a.txt");
  EXPECT_EQ(str_reads(*ok, "text"), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  // The same truncation to whole milliseconds as in mtime_ms; rounding here would differ for some
  // files.
  EXPECT_EQ(ok->find("mtimeMs")->as_int(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);

  // Cut at 2 MiB: a character split by the cut is dropped, not replaced.
  std::string big(t::kMaxTextBytes - 1, 'x');
  big += "\xE2\x9C\x93";  // U+2713, 3 bytes straddling the cut
  write_file(dir / "big.log", big);
  auto cut = t::read_file(p("big.log"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->find("truncated")->as_bool());
  EXPECT_EQ(str_reads(*cut, "text"), std::string(t::kMaxTextBytes - 1, 'x'));
  // The reported size is that of the whole file, two bytes past the cap, not that of the returned
  // text.
  EXPECT_EQ(cut->find("bytes")->as_uint(), t::kMaxTextBytes + 2);

  // A bad byte inside the text becomes U+FFFD.
  write_file(dir / "bad.txt", "a\xFF" "b");
  // FF cannot occur in UTF-8, and as the file is not cut, the byte is replaced rather than
  // dropped. The literals are split so that "b" is not read as another hex digit of the escape.
  EXPECT_EQ(str_reads(*t::read_file(p("bad.txt")), "text"), "a\xEF\xBF\xBD" "b");

  // The sniff covers offsets 0 to 8191.
  std::string late(9000, 'y');
  // The first offset beyond the sniffed range: the NUL goes unnoticed and the file is still
  // answered as text.
  late[8192] = '\0';
  write_file(dir / "late.md", late);
  EXPECT_TRUE(t::read_file(p("late.md")));
  // The last offset inside the range, so the same content is now taken for binary.
  late[8191] = '\0';
  write_file(dir / "early.md", late);
  auto binary = t::read_file(p("early.md"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().status, 415);
  EXPECT_EQ(binary.error().message, "this file is binary; open it in your editor");

  // The content is plain text, but the name decides: lower case "readme" is neither a known name
  // nor has it an extension.
  write_file(dir / "readme", "lower case");
  auto other = t::read_file(p("readme"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 415);
  EXPECT_EQ(other.error().message, "this kind of file is not shown here; open it in your editor");
  // An empty file has nothing to sniff and is a valid, empty text.
  write_file(dir / "empty.txt", "");
  EXPECT_TRUE(t::read_file(p("empty.txt")));
}

TEST_F(Reads, ReadBlobAnswersBase64WithinItsCap) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  // The upper case extension checks that the mime lookup ignores case.
  write_file(dir / "logo.PNG", png);
  auto ok = t::read_blob(p("logo.PNG"), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ok->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "mime", "size", "mtimeMs", "base64", "truncated"}));
  EXPECT_EQ(str_reads(*ok, "mime"), "image/png");
  // Eight bytes fill two groups of 3 and leave 2 over, hence 12 characters ending in a single "=".
  EXPECT_EQ(str_reads(*ok, "base64"), "iVBORw0KGgo=");
  EXPECT_EQ(ok->find("size")->as_uint(), 8u);
  EXPECT_FALSE(ok->find("truncated")->as_bool());

  // A max of 0 must be taken as a cap: 8 bytes exceed it, so the content is empty and truncated is
  // set, while the call still succeeds.
  auto capped = t::read_blob(p("logo.PNG"), 0);
  ASSERT_TRUE(capped);
  EXPECT_EQ(str_reads(*capped, "base64"), "");
  EXPECT_TRUE(capped->find("truncated")->as_bool());
  write_file(dir / "empty.png", "");
  // An empty file fits even a cap of 0, because only a size above the cap counts as truncated.
  auto empty = t::read_blob(p("empty.png"), 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->find("truncated")->as_bool());
  // A max above kMaxBlobBytes falls back to that limit, and a small file still arrives whole.
  EXPECT_EQ(str_reads(*t::read_blob(p("logo.PNG"), 100000000), "base64"), "iVBORw0KGgo=");

  write_file(dir / "a.txt", "text");
  write_file(dir / "x.bin", "bytes");
  // Text files are refused by the blob read but accepted by check_outside_file below, which takes
  // either kind.
  auto blob_txt = t::read_blob(p("a.txt"), std::nullopt);
  EXPECT_EQ(blob_txt.error().status, 415);
  EXPECT_EQ(blob_txt.error().message, "this kind of file is not shown here; open it in the system app");
  auto open_bin = t::check_outside_file(p("x.bin"));
  ASSERT_FALSE(open_bin);
  EXPECT_EQ(open_bin.error().message, "this kind of file is not shown here; open it in the system app");
  EXPECT_TRUE(t::check_outside_file(p("a.txt")));
  EXPECT_TRUE(t::check_outside_file(p("logo.PNG")));
  // Two bytes are no real document; it passes because only the name is looked at.
  write_file(dir / "plan.docx", "PK");
  EXPECT_TRUE(t::check_outside_file(p("plan.docx")));
  // The guard's own refusals come first, with their statuses.
  EXPECT_EQ(t::check_outside_file(p("gone.txt")).error().status, 404);
  EXPECT_EQ(t::check_outside_file("a.txt").error().status, 400);
  // The name is neither text nor blob, which alone would give 415; the 403 shows that the guard
  // speaks first.
  write_file(dir / "keys/id_ed25519", "k");
  EXPECT_EQ(t::check_outside_file(p("keys/id_ed25519")).error().status, 403);
}
