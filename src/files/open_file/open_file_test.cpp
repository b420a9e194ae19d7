#include "files/open_file/open_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace of = rez::open_file;
namespace fs = std::filesystem;
using rez::testing::ScopedEnv;
using rez::testing::TempDir;
using rez::testing::write_file;

namespace {

// Two projects, one inside the other: `sub` is the folder p1/sub, so b.ts lies in both. `t` is
// declared first because the other paths are initialised from it. The lambdas made by `s()`
// capture `this`, so a `Surroundings` must not outlive its world.
struct OpenWorld {
  TempDir t;
  fs::path home = t / "home";
  fs::path p1 = t / "projects" / "p1";
  fs::path deep = t / "projects" / "p1" / "sub";
  OpenWorld() {
    write_file(home / "notes.txt", "x");
    write_file(p1 / "src" / "a.ts", "x");
    write_file(p1 / "tool.sh", "echo\n");
    write_file(deep / "b.ts", "x");
    write_file(t / "loose" / "README", "x");
    write_file(t / "loose" / "data.weird", "x");
    // The length is given because a plain literal would end at the NUL byte and leave the text
    // "ab"; that byte is what makes this file binary.
    write_file(t / "loose" / "blob", std::string("ab\0cd", 5));
    // One byte over the 20,000,000 that a tab takes for an image, so it goes to the system where
    // small.png is asked for a project.
    write_file(t / "loose" / "pic.png", std::string(20000001, 'x'));
    write_file(t / "loose" / "small.png", "x");
    write_file(t / "loose" / "a.zip", "x");
    fs::create_directories(t / "loose" / "Thing.app");
    write_file(home / ".ssh" / "id_ed25519", "k");
  }
  of::Surroundings s() const {
    of::Surroundings s;
    s.home = home;
    // An unknown id is a success holding nothing, which `decide` turns into the 404; an error is
    // kept for a folder that could not be found out.
    s.project_folder = [this](std::string_view id, std::string_view) -> rez::Result<std::optional<fs::path>> {
      if (id == "p1") return std::optional<fs::path>(p1);
      if (id == "sub") return std::optional<fs::path>(deep);
      return std::optional<fs::path>();
    };
    s.projects = [this]() -> rez::Result<std::vector<std::pair<std::string, fs::path>>> {
      return std::vector<std::pair<std::string, fs::path>>{{"p1", p1}, {"sub", deep}};
    };
    // README and .ts files count as listed text. data.weird does not, so outside a project it gets
    // no tab although its content is plain text.
    s.listed = [](const fs::path& p) { return p.filename() == "README" || p.extension() == ".ts"; };
    return s;
  }
};

// A body that cannot be read is recorded as a failure with its JSON, and an empty body is returned
// so that the caller can go on.
of::OpenBody open_body_of(const std::string& json) {
  auto b = rez::json::read<of::OpenBody>(json);
  EXPECT_TRUE(b) << json;
  return b ? *b : of::OpenBody{};
}

// Adds quotes but escapes nothing, so it suits only paths without quotes or backslashes.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

TEST(OpenDecide, HowEachPathIsOpened) {
  OpenWorld w;
  const fs::path loose = w.t / "loose";
  struct Case {
    std::string body;
    std::string how, kind, project, rel;  // or, for a refusal, status and sentence in how and kind
  } cases[] = {
      {R"({"path":)" + q(w.p1 / "src" / "a.ts") + "}", "tab", "text", "p1", "src/a.ts"},
      {R"({"path":)" + q(w.deep / "b.ts") + "}", "tab", "text", "sub", "b.ts"},  // the deeper folder wins
      {R"({"path":"src/a.ts","projectId":"p1"})", "tab", "text", "p1", "src/a.ts"},
      {R"({"path":"a.ts","cwd":)" + q(w.p1 / "src") + R"(,"projectId":"p1"})", "tab", "text", "p1", "src/a.ts"},
      {R"({"path":"~","target":"auto"})", "reveal", "folder", "", ""},
      {R"({"path":"~/notes.txt","target":"reveal"})", "reveal", "text", "", ""},
      {R"({"path":)" + q(loose / "README") + R"(,"projectId":"p1"})", "tab", "text", "p1", ""},
      {R"({"path":)" + q(loose / "data.weird") + "}", "system", "text", "", ""},
      {R"({"path":)" + q(loose / "blob") + "}", "system", "binary", "", ""},
      {R"({"path":)" + q(loose / "pic.png") + "}", "system", "image", "", ""},
      {R"({"path":)" + q(loose / "a.zip") + "}", "system", "binary", "", ""},
      {R"({"path":)" + q(w.p1 / "tool.sh") + R"(,"target":"reveal"})", "reveal", "text", "p1", "tool.sh"},
      {R"({"path":"x","target":"Tab"})", "400", "target 'Tab' is not one of auto, rez, system, reveal", "", ""},
      {R"({"path":"x","cwd":"rel"})", "400", "cwd must be an absolute path", "", ""},
      {R"({"path":"x"})", "400", "a relative path needs a cwd or a projectId to be relative to", "", ""},
      {R"({"path":"   "})", "400", "path is not a path", "", ""},
      {R"({"path":"x","projectId":"nope"})", "404", "no such project: nope", "", ""},
      {R"({"path":)" + q(loose / "data.weird") + R"(,"target":"rez"})", "415",
       "REZ shows text files outside the project only for the kinds it lists", "", ""},
      {R"({"path":)" + q(w.p1 / "tool.sh") + R"(,"target":"system"})", "403",
       "REZ does not start programs: a .sh file runs when it is opened", "", ""},
      {R"({"path":)" + q(loose / "Thing.app") + R"(,"target":"system"})", "403",
       "REZ does not start programs: a .app folder runs when it is opened", "", ""},
      {R"({"path":)" + q(loose / "small.png") + "}", "400",
       "this file is in no project: name the projectId whose tabs should show it (REZ_PROJECT_ID in a REZ terminal)", "", ""},
      {R"({"path":)" + q(w.home / ".ssh" / "id_ed25519") + "}", "403",
       "'.ssh' holds keys and sign-ins; REZ does not show what is in it", "", ""},
  };
  for (const auto& c : cases) {
    auto plan = of::decide(w.s(), open_body_of(c.body));
    // A digit at the start of `how` marks a refusal: "403" is compared with the status and `kind`
    // with the sentence, while "tab" goes on to the plan's fields.
    if (std::isdigit(static_cast<unsigned char>(c.how[0]))) {
      ASSERT_FALSE(plan) << c.body;
      EXPECT_EQ(std::to_string(plan.error().status), c.how) << c.body;
      EXPECT_EQ(plan.error().message, c.kind) << c.body;
      continue;
    }
    ASSERT_TRUE(plan) << c.body << " -> " << plan.error().message;
    EXPECT_EQ(of::how_name(plan->how), c.how) << c.body;
    EXPECT_EQ(of::kind_name(plan->kind), c.kind) << c.body;
    EXPECT_EQ(plan->project_id.value_or(""), c.project) << c.body;
    EXPECT_EQ(plan->rel_path.value_or(""), c.rel) << c.body;
    // A file is outside exactly when it has no relative path, even if a project is named: README
    // with projectId p1 keeps p1 as the project whose tabs show it, yet `rel` is empty.
    EXPECT_EQ(plan->outside, c.rel.empty()) << c.body;
  }
  auto missing = of::decide(w.s(), open_body_of(R"({"path":)" + q(loose / "gone") + "}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404u);
  // Only the start is compared, since what follows the path is the reason for the failed lookup.
  EXPECT_TRUE(missing.error().message.starts_with((loose / "gone").string() + ": "));
}

TEST(OpenDecide, SizesKindsAndTheTabRequest) {
  // The limit is written without rounding up and the file's size with it. 20000001 bytes are
  // 20.000001 MB, which becomes 20.1, so the sentence cannot read as 20 MB being over 20 MB.
  EXPECT_EQ(of::megabytes_text(20000000, false), "20 MB");
  EXPECT_EQ(of::megabytes_text(20000001, true), "20.1 MB");
  EXPECT_EQ(*of::no_tab_reason({20000001, of::FileKind::Image, false, false}),
            "it is 20.1 MB; REZ shows this kind of file up to 20 MB");
  // The limit itself still gets a tab.
  EXPECT_FALSE(of::no_tab_reason({20000000, of::FileKind::Image, false, false}));
  // Extensions are matched in either case. ".png" is a whole file name to std::filesystem, with no
  // extension, so it counts as text like "noext".
  for (auto [name, kind] : std::initializer_list<std::pair<const char*, of::FileKind>>{
           {"a.XLSM", of::FileKind::Xlsx}, {"a.xls", of::FileKind::Binary}, {"a.pdf", of::FileKind::Pdf},
           {".png", of::FileKind::Text}, {"noext", of::FileKind::Text}, {"a.JPG", of::FileKind::Image}})
    EXPECT_EQ(of::kind_by_extension(name), kind) << name;
  TempDir t;
  // The NUL byte sits behind 9000 others and is not found, which pins that only the beginning of a
  // file is looked at.
  write_file(t / "late", std::string(9000, 'a') + std::string(1, '\0'));
  EXPECT_FALSE(of::has_nul_byte(t / "late"));
  of::OpenPlan plan;
  plan.path = "/abs/x.md";
  plan.project_id = "p1";
  // Without a relative path the tab gets the absolute one and is read-only; the body has no line,
  // so the spec carries no "line" member at all instead of a null.
  auto outside = of::tab_envelope(plan, of::OpenBody{}, "req_1_0");
  EXPECT_EQ(rez::json::write(outside),
            R"({"projectId":"p1","worktree":null,"spec":{"kind":"file","path":"/abs/x.md","readOnly":true,"worktree":null,"focus":null,"group":null,"scope":null},"requestId":"req_1_0"})");
  plan.rel_path = "x.md";
  of::OpenBody b;
  b.line = 7;
  // With a relative path that path is sent, "readOnly" becomes null, and the line is added at the
  // end.
  auto inside = of::tab_envelope(plan, b, "req_1_1");
  EXPECT_EQ(rez::json::write(*inside.find("spec")),
            R"({"kind":"file","path":"x.md","readOnly":null,"worktree":null,"focus":null,"group":null,"scope":null,"line":7})");
  plan.how = of::OpenHow::System;
  plan.reason = "why";
  // `outside` is still true here because it was not changed along with `rel_path`: the answer
  // copies the plan's flag and does not derive it. With no request id, that member is left out.
  EXPECT_EQ(rez::json::write(of::answer_of(plan, true, std::nullopt)),
            R"({"ok":true,"how":"system","kind":"text","path":"/abs/x.md","projectId":"p1","worktree":null,"relPath":"x.md","outside":true,"delivered":true,"reason":"why"})");
}

// The system opener with stand-ins for xdg-open and gdbus on PATH that log
// their arguments; gdbus failing (no file manager on the bus) falls back to
// opening the folder.
TEST(OpenSystem, XdgOpenAndTheFileManager) {
  TempDir t;
  const fs::path bin = t / "bin";
  const fs::path log = t / "log";
  for (auto name : {"xdg-open", "gdbus"}) {
    write_file(bin / name, std::string("#!/bin/sh\nfor a in \"$@\"; do printf '") + name +
                               " %s\\n' \"$a\" >> \"$OPEN_LOG\"; done\n"
                               "[ \"$GDBUS_FAIL\" = 1 ] && [ \"$(basename \"$0\")\" = gdbus ] && { echo 'no bus' >&2; exit 1; }\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  ScopedEnv log_env{"OPEN_LOG", log.string()};
  write_file(t / "d" / "my file.txt", "x");
  const fs::path f = fs::canonical(t / "d" / "my file.txt");
  auto o = of::opener();
  // An empty optional means success, hence EXPECT_FALSE for an opener that worked.
  EXPECT_FALSE(o->open(f));
  EXPECT_EQ(rez::testing::read_lines(log), (std::vector<std::string>{"xdg-open " + f.string()}));
  // Removing the log makes the next lines belong to the next call alone.
  fs::remove(log);
  EXPECT_FALSE(o->reveal(f));
  auto lines = rez::testing::read_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "gdbus call");
  // The file manager is given a URI, so the space in the name has to arrive as %20.
  bool uri = false;
  for (const auto& l : lines) uri = uri || l.find("my%20file.txt") != std::string::npos;
  EXPECT_TRUE(uri);
  fs::remove(log);
  // From here gdbus exits with 1, yet `reveal` must still report success through its fallback.
  ScopedEnv fail{"GDBUS_FAIL", "1"};
  EXPECT_FALSE(o->reveal(f));
  lines = rez::testing::read_lines(log);
  ASSERT_FALSE(lines.empty());
  // The failed gdbus call has logged its arguments first, so the fallback is the last line; it
  // opens the parent folder, not the file.
  EXPECT_EQ(lines.back(), "xdg-open " + f.parent_path().string());
}

// A linked worktree that holds the file names it, deeper than the project's
// folder or outside it; the caller's folder in a worktree names that
// worktree's project when nothing holds the file.
TEST(OpenDecide, LinkedWorktreesOfAProject) {
  OpenWorld w;
  const fs::path outside = w.t / "wt" / "feature";
  const fs::path inside = w.p1 / ".worktrees" / "fix";
  write_file(outside / "c.ts", "x");
  write_file(inside / "d.ts", "x");
  auto s = w.s();
  s.worktrees = [&](std::string_view id) {
    if (id != "p1") return std::vector<fs::path>{};
    // "gone" is not created, so it cannot be canonicalised and has to be passed over without
    // spoiling the two behind it.
    return std::vector<fs::path>{w.t / "wt" / "gone", outside, inside};
  };
  // Worktrees are reported by their canonical folder, so the expected text is resolved too; a
  // temporary folder reached through a link would differ otherwise.
  const std::string out_c = fs::canonical(outside).string();
  const std::string in_c = fs::canonical(inside).string();
  const struct {
    std::string body;
    std::string project, worktree, rel;
  } cases[] = {
      {R"({"path":)" + q(outside / "c.ts") + "}", "p1", out_c, "c.ts"},
      {R"({"path":)" + q(inside / "d.ts") + "}", "p1", in_c, "d.ts"},
      {R"({"path":)" + q(outside / "c.ts") + R"(,"projectId":"p1"})", "p1", out_c, "c.ts"},
      {R"({"path":)" + q(inside / "d.ts") + R"(,"projectId":"p1"})", "p1", in_c, "d.ts"},
      {R"({"path":)" + q(w.p1 / "src" / "a.ts") + "}", "p1", "", "src/a.ts"},
      {R"({"path":)" + q(w.t / "loose" / "README") + R"(,"cwd":)" + q(outside) + "}", "p1", out_c, ""},
      {R"({"path":)" + q(w.t / "loose" / "README") + R"(,"cwd":)" + q(w.deep) + "}", "sub", "", ""},
  };
  // d.ts lies in both p1 and the worktree below it: the worktree is deeper, so the relative path
  // is "d.ts" and not ".worktrees/fix/d.ts". README lies in neither, so there the `cwd` supplies
  // the project, and `rel` stays empty.
  for (const auto& c : cases) {
    auto plan = of::decide(s, open_body_of(c.body));
    ASSERT_TRUE(plan) << c.body << " -> " << plan.error().message;
    EXPECT_EQ(plan->project_id.value_or(""), c.project) << c.body;
    EXPECT_EQ(plan->worktree.value_or(""), c.worktree) << c.body;
    EXPECT_EQ(plan->rel_path.value_or(""), c.rel) << c.body;
  }
}
