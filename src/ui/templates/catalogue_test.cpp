// The catalogue read from the built-in tree and real template folders: the
// person's templates beside the built-in ones, duplicates, broken
// manifests, a project-layout folder, links left out, and the export cap.
#include "ui/templates/catalogue.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/testing/loopback_listener.hpp"
#include "base/testing/scoped_env.hpp"
#include "repo/builder/builder.hpp"
#include "ui/templates/remote.hpp"
#include "base/testing/testing.hpp"
#include "ui/templates/detail.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

// Holds just the four fields these tests need for a manifest to be accepted. The id is pasted in
// without escaping, so it must not contain quotes or backslashes.
std::string plain_manifest(const std::string& id) {
  return R"({"id":")" + id + R"(","label":"L","summary":"S","version":"1.0.0"})";
}

// Marks built-in entries with a star, so one string checks ids, order and origin together. The
// space after each id lets a search for "hosted " match only an unstarred entry.
std::string catalogue_ids(const Catalogue& c) {
  std::string out;
  for (const auto& e : c.entries) out += e.manifest.id + (e.builtin ? "* " : " ");
  return out;
}

// The letters a to e at the front of the folder names fix the sorted order, and with it both the
// winner of a shared id and the index of each warning.
TEST(TemplateCatalogue, BuiltInAndThePersonsFolders) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  write_file(tpl / "a-first" / "template.json", plain_manifest("mine"));
  write_file(tpl / "b-second" / "template.json", plain_manifest("mine"));
  write_file(tpl / "c-shadow" / "template.json", plain_manifest("web-starter"));
  // Valid JSON without a label, so it fails in parse_manifest and not in the reading of the text.
  write_file(tpl / "d-bad" / "template.json", R"({"id":"bad"})");
  // 0xFF and 0xFE can never occur in UTF-8, so read_text returns nothing and read_entry uses its
  // no_text wording.
  write_file(tpl / "e-notext" / "template.json", std::string("\xff\xfe", 2));
  write_file(tpl / "not-a-template" / "README.md", "x");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto c = catalogue(tmp.path());
  EXPECT_EQ(catalogue_ids(c), "plain-starter* web-starter* mine ");
  // One each for b-second, c-shadow, d-bad and e-notext. The folder with only a README is no
  // template and stays silent.
  ASSERT_EQ(c.warnings.size(), 4u);
  EXPECT_EQ(c.warnings[0], (tpl / "b-second").string() + ": 'mine' is already defined by another user template (" +
                               (tpl / "a-first").string() + ")");
  EXPECT_EQ(c.warnings[1], (tpl / "c-shadow").string() + ": 'web-starter' is already defined by the bundled catalogue");
  // Only the start is compared, which leaves the rest of the parser's message free to change.
  EXPECT_TRUE(c.warnings[2].starts_with((tpl / "d-bad").string() + ": template.json: missing field `label`"))
      << c.warnings[2];
  EXPECT_EQ(c.warnings[3], (tpl / "e-notext").string() + ": template.json is not readable text");
  EXPECT_FALSE(find_template(tmp.path(), "nope"));
  EXPECT_EQ(find_template(tmp.path(), "nope").error().sentence, "no such template: nope");
}

TEST(TemplateCatalogue, AMissingFolderGivesTheBuiltInOnes) {
  TempDir tmp;
  // The folder is never created, so catalogue stops at its is_directory check and returns the
  // built-in entries without a warning.
  ScopedEnv env("REZ_TEMPLATES", (tmp.path() / "none").string());
  auto c = catalogue(tmp.path());
  EXPECT_EQ(catalogue_ids(c), "plain-starter* web-starter* ");
  EXPECT_TRUE(c.warnings.empty());
  auto web = find_template(tmp.path(), "web-starter");
  ASSERT_TRUE(web);
  Template t = summary_of(*web);
  EXPECT_EQ(t.source, "bundled");
  // These values come from the embedded web-starter template, so editing that template's data can
  // require changes here.
  EXPECT_EQ(t.package_manager.value_or(""), "pnpm");
  EXPECT_EQ(t.brand_file.value_or(""), "src/styles/brand.css");
  EXPECT_EQ(t.stack_block.values("api"), std::vector<std::string>{"hono"});
  auto d = detail(*web);
  ASSERT_TRUE(d) << d.error().sentence;
  EXPECT_EQ(d->find("template")->find("id")->as_string(), "web-starter");
  EXPECT_EQ(*d->find("bundle")->find("tasks"), json::Value(std::uint64_t{1}));
  EXPECT_EQ(*d->find("bundle")->find("known"), json::Value(true));
}

TEST(TemplateCatalogue, ProjectLayoutAndLinks) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  fs::path p = tpl / "forked";
  // The manifest stands only under .mossgate, which is what makes files_view choose the project
  // layout.
  write_file(p / ".mossgate" / "template.json", plain_manifest("forked"));
  write_file(p / ".mossgate" / "rez" / "bundle.json", "{}");
  write_file(p / ".mossgate" / "skills" / "one" / "SKILL.md", "one");
  write_file(p / ".mossgate" / "rez" / "skills" / "two" / "SKILL.md", "two");
  write_file(p / ".mossgate" / "other.txt", "kept");
  write_file(p / "src" / "main.ts", "code");
  write_file(p / "node_modules" / "x" / "index.js", "dep");
  // Were links followed, "leak" would turn up in the repo listing below. The test never needs to
  // read the target.
  fs::create_symlink("/etc/passwd", p / "leak");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto e = find_template(tmp.path(), "forked");
  ASSERT_TRUE(e) << e.error().sentence;
  EXPECT_TRUE(e->files.project_layout);
  std::string repo;
  for (const auto& [path, bytes] : list_files(e->files, "repo")) repo += path + " ";
  // Four things are absent: the manifest, the two layer folders, node_modules and the link. Other
  // files under .mossgate remain, and '.' (0x2E) sorts ahead of 's'.
  EXPECT_EQ(repo, ".mossgate/other.txt src/main.ts ");
  std::string skills;
  for (const auto& [path, bytes] : list_files(e->files, "skills")) skills += path + " ";
  // One skill comes from each of the two skills folders, and the paths do not tell which.
  EXPECT_EQ(skills, "one/SKILL.md two/SKILL.md ");
  EXPECT_EQ(read_text(e->files, "bundle.json").value_or(""), "{}");
  // The same file can be read as "template.json", but the repo/ view hides it.
  EXPECT_FALSE(read_text(e->files, "repo/.mossgate/template.json"));
}

TEST(TemplateExport, TheTextCapIsExact) {
  TempDir tmp;
  fs::path tpl = tmp.path() / "tpl";
  write_file(tpl / "big" / "template.json", plain_manifest("big"));
  // A lone 0xFF byte is not UTF-8, so the export is expected to leave this file out.
  write_file(tpl / "big" / "repo" / "bin.dat", std::string("\xff", 1));
  write_file(tpl / "big" / "bundle.json", "{}");
  ScopedEnv env("REZ_TEMPLATES", tpl.string());
  auto e = find_template(tmp.path(), "big");
  ASSERT_TRUE(e);
  // The cap counts the manifest as pretty-printed JSON, so its size is measured instead of written
  // as a fixed number that would change with the manifest's fields.
  std::size_t manifest_size = json::write_pretty(manifest_value(e->manifest)).size();
  // Written after the entry was found and still expected in the export, which shows that files are
  // read when exporting and not when the catalogue is built.
  write_file(tpl / "big" / "repo" / "a.txt", std::string(100, 'a'));
  // Exactly the manifest plus the 100 bytes of a.txt, so a total equal to the cap must pass. The
  // second export, with a cap one byte lower, must fail.
  auto ok = export_template(*e, manifest_size + 100);
  ASSERT_TRUE(ok) << ok.error().sentence;
  const auto& files = ok->find("files")->as_array();
  // Just the manifest and a.txt; neither bin.dat nor bundle.json appears under "files".
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].find("path")->as_string(), "template.json");
  EXPECT_EQ(files[1].find("path")->as_string(), "repo/a.txt");
  auto over = export_template(*e, manifest_size + 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sentence, "template 'big' export exceeds the 8MB text cap");
}

// The builder's list fetched over real HTTP from a stub at REZ_BUILDER_URL:
// asked as the signed-in person, its git-artifacts template offered beside
// the built-in ones and a built-in it switches off left out; a 401 forgets
// the list and its file, and another failure keeps the builder's sentence.
TEST(TemplateCatalogue, TheBuildersListArrivesOverHttpAndA401ForgetsIt) {
  TempDir tmp;
  // The test changes this while the stub's handler reads it from another thread, hence the atomic.
  // The request text is a string and needs the mutex instead.
  std::atomic<int> status{200};
  std::mutex seen_lock;
  std::string seen;
  rez::testing::LoopbackListener stub(8, [&](int c) {
    std::string req;
    char buf[4096];
    // One recv may return only part of the request, so reading goes on to the blank line that ends
    // the headers. A GET has no body to wait for. A closed connection or an error ends the loop
    // too.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard g(seen_lock);
      seen = req;
    }
    std::string body;
    switch (status.load()) {
      case 200:
        // "hosted" carries no status, yet load_offered takes only published templates, so this
        // also checks that a missing status is read as published. The second record has nothing
        // but an id and the status that switches it off.
        body = R"({"templates":[{"id":"hosted","label":"Hosted","summary":"From the builder","version":"1.0.0",)"
               R"("source":"git-artifacts","repo":"tpl-hosted","sha":"0123456789abcdef0123456789abcdef01234567","namespace":"team"},)"
               R"({"id":"plain-starter","status":"disabled"}]})";
        break;
      case 401: body = R"({"error":"not signed in"})"; break;
      default: body = R"({"error":"the list is being rebuilt"})";
    }
    const int st = status.load();
    const std::string reason = st == 200 ? "OK" : st == 401 ? "Unauthorized" : "Service Unavailable";
    // Content-Length is computed from the body, so changing a reply above needs no other edit.
    const std::string out = "HTTP/1.1 " + std::to_string(st) + " " + reason +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  // Set before anything is fetched, so that files kept under the config folder land in the
  // temporary one.
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  ScopedEnv url("REZ_BUILDER_URL", "http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  ScopedEnv mine("REZ_TEMPLATES", (tmp.path() / "mine").string());
  fs::create_directories(tmp.path() / "mine");
  remote::reset_for_tests();
  builder::set_identity_source([]() -> Result<std::optional<std::string>> { return std::string("jwt-of-the-person"); });
  // The identity source and the fetched list outlive a single test, so they are put back in a
  // destructor, which also runs when an ASSERT returns early. Being declared after the ScopedEnv
  // objects, it is destroyed first, while their variables are still set.
  struct Restore {
    ~Restore() {
      builder::set_identity_source(nullptr);
      remote::reset_for_tests();
    }
  } restore;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);

  // An empty result means the refresh has no error to report; otherwise it holds the sentence to
  // show.
  EXPECT_EQ(remote::refresh(true), std::nullopt);
  {
    // The handler writes seen on its own thread, so it is read under the same lock.
    std::lock_guard g(seen_lock);
    EXPECT_TRUE(seen.starts_with("GET /api/templates HTTP/1.1\r\n")) << seen;
    EXPECT_NE(seen.find("Bearer jwt-of-the-person"), std::string::npos) << seen;
  }
  auto offered = load_offered(root);
  // The space directly after the id shows that the entry is not marked as built in.
  EXPECT_NE(catalogue_ids(offered).find("hosted "), std::string::npos)
      << catalogue_ids(offered) << (offered.warnings.empty() ? "" : offered.warnings.front());
  EXPECT_EQ(catalogue_ids(offered).find("plain-starter"), std::string::npos) << "switched off by the builder";
  for (const auto& e : offered.entries)
    if (e.manifest.id == "hosted") {
      ASSERT_TRUE(e.builder);
      EXPECT_EQ(e.builder->source, "git-artifacts");
      EXPECT_EQ(e.builder->sha.value_or(""), "0123456789abcdef0123456789abcdef01234567");
    }
  EXPECT_TRUE(fs::exists(remote::catalogue_path()));

  status = 503;
  // The sentence is the "error" text of the stub's 503 reply, passed on unchanged.
  EXPECT_EQ(remote::refresh(true).value_or(""), "the list is being rebuilt");
  EXPECT_TRUE(remote::builder_list()) << "a failed fetch keeps the list it had";

  status = 401;
  // Unlike the 503, a 401 is no error to the caller: it returns nothing, but the list and its file
  // are gone afterwards.
  EXPECT_EQ(remote::refresh(true), std::nullopt);
  EXPECT_FALSE(remote::builder_list());
  EXPECT_FALSE(fs::exists(remote::catalogue_path()));
  offered = load_offered(root);
  EXPECT_EQ(catalogue_ids(offered).find("hosted"), std::string::npos);
  // With the list forgotten nothing is switched off any more, so the built-in template is offered
  // again.
  EXPECT_NE(catalogue_ids(offered).find("plain-starter"), std::string::npos);
}

}  // namespace

// Which folders are templates, and the sub-folders a listing takes.
TEST(TemplateCatalogue, TemplateFoldersAndSubfolders) {
  TempDir tmp;
  write_file(tmp.path() / "a" / "template.json", "{}");
  write_file(tmp.path() / "b" / ".mossgate" / "template.json", "{}");
  write_file(tmp.path() / "c" / "README.md", "x");
  // Points at a real template folder, so its absence from the names below is due to its being a
  // link and nothing else.
  fs::create_symlink(tmp.path() / "a", tmp.path() / "link");
  write_file(tmp.path() / "file.txt", "x");
  EXPECT_TRUE(is_template_folder(tmp.path() / "a"));
  EXPECT_TRUE(is_template_folder(tmp.path() / "b"));
  // A folder that holds only a README has neither manifest and is no template, yet subfolder_names
  // still lists it.
  EXPECT_FALSE(is_template_folder(tmp.path() / "c"));
  auto names = subfolder_names(tmp.path());
  // Listing order differs between file systems, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace rez::templates
