/*
 * Checks the preset catalogue against real files in a temporary folder: what loading adds and
 * warns about, when the cache notices a change, and what saving refuses, replaces and keeps. The
 * UserPresets fixture points REZ_LAYOUT_PRESETS at its own file and empties the process-wide cache
 * before and after each test. Lists are compared as one string from ids(), in which the shipped
 * presets come first. The last tests need no file and cover the shipped presets, the path choice
 * and the summary object.
 */
#include "base/env/env.hpp"
#include "project/layout/catalogue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"

namespace rez::layout {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Points the user's presets file at a temporary folder for one test.
class UserPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "conf/layout-presets.json";
    // The variable is read on each lookup, so setting it here is enough to redirect both loading
    // and saving.
    rez::env::set_process("REZ_LAYOUT_PRESETS", file_.c_str());
    clear_catalogue_cache();
  }
  void TearDown() override {
    rez::env::unset_process("REZ_LAYOUT_PRESETS");
    // The cache outlives the fixture, so its entries are dropped before another test can meet
    // them.
    clear_catalogue_cache();
  }
  // Writes the file and moves its time on, as a later edit would.
  void edit(const std::string& text) {
    write_file(file_, text);
    // The access time is left alone and the modification time is set by count: the first edit gets
    // 1,700,000,001 s, the second 1,700,000,002 s. Two quick edits of equal size therefore still
    // differ in their stamps.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'700'000'000 + ++edits_), 0}};
    ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
  }
  // A star marks a preset that is not shipped, so one user preset after the shipped ones ends the
  // string with "blank mine* ".
  static std::string ids(const Catalogue& c) {
    std::string s;
    for (const Preset& p : c.presets) s += p.id + (p.builtin ? "" : "*") + " ";
    return s;
  }
  TempDir dir_;
  fs::path file_;
  int edits_ = 0;
};

// Ends in a space, as ids() puts one after each id, so the expected user presets can simply be
// appended.
constexpr const char* kShipped =
    "coding coding-full coding-fast coding-prototype web-product tauri-product flutter-stack-process "
    "convex-stack-process supabase-stack-process blank ";

// The cases show two levels of failure. A preset that reads well but breaks a rule is dropped
// alone, so "fine" survives its three bad neighbours. A file that does not fit the record is
// dropped whole: the missing label of "x" also costs the valid "ok". Column 47 is the closing
// brace of "x", where the label is found to be missing.
TEST_F(UserPresets, WhatTheUserFileAddsAndWhatItWarnsAbout) {
  const std::string at = file_.string() + ": ";
  struct Case {
    const char* text;  // nullptr: no file
    std::string added;
    std::vector<std::string> warnings;
  } cases[] = {
      {nullptr, "", {}},
      {"{}", "", {}},
      {"[]", "", {}},
      {R"({"$comment":"x","presets":[{"id":"coding","label":"C"},{"id":"Bad","label":"B"},{"id":"mine","label":"Mine"}]})",
       "mine* ",
       {at + "'coding' is already defined by the bundled catalogue",
        at + "'Bad' is not a usable preset id (lowercase, digits, dashes)"}},
      {R"({"presets":[{"id":"a-1","label":"A"},{"id":"a-1","label":"again"},{"id":"","label":"E"},{"id":"b_2","label":"B"}]})",
       "a-1* ",
       {at + "'a-1' is already defined by the bundled catalogue",
        at + "'' is not a usable preset id (lowercase, digits, dashes)",
        at + "'b_2' is not a usable preset id (lowercase, digits, dashes)"}},
      {R"({"presets":[{"id":"two","label":"Two","views":[{"id":"x","label":"X"},{"id":"x","label":"Y"}]},)"
       R"({"id":"filed","label":"F","sections":[{"id":"plan","label":"Plan"}],"views":[{"id":"v","label":"V","section":"ship"}]},)"
       R"({"id":"side","label":"S","views":[{"id":"v","label":"V","widgets":[{"id":"w","component":"doc","column":"side"}]}]},)"
       R"({"id":"fine","label":"Fine","sections":[{"id":"plan","label":"Plan"}],"views":[{"id":"v","label":"V","section":"plan"}]}]})",
       "fine* ",
       {at + "preset 'two': duplicate view id 'x' in project type 'probe'",
        at + "preset 'filed': view 'probe/v' files under section 'ship', which 'probe' does not define. Known: plan.",
        at + "preset 'side': widget 'w' in view 'probe/v' asks for the side column, but that view is not split — set "
                "the view's layout to 'split'"}},
      {R"({"presets":null})", "", {at + "invalid type: null, expected a sequence at line 1 column 15"}},
      {R"({"presets":[{"id":"ok","label":"OK"},{"id":"x"}]})", "", {at + "missing field `label` at line 1 column 47"}},
      {"{", "", {at + "EOF while parsing an object at line 1 column 1"}},
  };
  for (const auto& c : cases) {
    fs::remove(file_);
    if (c.text) write_file(file_, c.text);
    // Called directly and not through the cache, so the cases need no change of file time.
    Catalogue got = load_catalogue(file_);
    EXPECT_EQ(ids(got), std::string(kShipped) + c.added) << (c.text ? c.text : "(no file)");
    EXPECT_EQ(got.warnings, c.warnings) << (c.text ? c.text : "(no file)");
  }
  // A path that cannot be read as a file.
  fs::create_directories(dir_ / "folder");
  // A folder has a stamp, so it is not taken for an absent file; the read then fails and gives the
  // warning.
  Catalogue got = load_catalogue(dir_ / "folder");
  EXPECT_EQ(ids(got), kShipped);
  EXPECT_EQ(got.warnings, std::vector<std::string>{(dir_ / "folder").string() + ": Is a directory"});
}

TEST_F(UserPresets, ChangesToTheFileAreSeenWithoutARestart) {
  // Caches the state without a file, so the next lookup must notice that one has appeared.
  EXPECT_EQ(ids(catalogue()), kShipped);
  edit(R"({"presets":[{"id":"mine","label":"Mine"}]})");
  EXPECT_EQ(ids(catalogue()), std::string(kShipped) + "mine* ");
  ASSERT_TRUE(presets("mine"));
  EXPECT_FALSE(presets("mine")->builtin);
  edit(R"({"presets":[{"id":"coding","label":"Mine"},{"id":"other","label":"Other"}]})");
  EXPECT_FALSE(presets("mine"));
  EXPECT_EQ(presets("coding")->label, "Coding");  // a shipped id always finds the shipped preset
  // The one warning is for the refused "coding"; "other" is accepted.
  EXPECT_EQ(catalogue().warnings.size(), 1u);
  // Removing the file turns its stamp into none, which differs from the cached one, so the user's
  // presets and the warning both go.
  fs::remove(file_);
  EXPECT_EQ(ids(catalogue()), kShipped);
  EXPECT_TRUE(catalogue().warnings.empty());
}

TEST_F(UserPresets, SavingAPreset) {
  auto preset = [](std::string id, std::string label) {
    Preset p;
    p.id = std::move(id);
    p.label = std::move(label);
    p.views.push_back(View{.id = "tasks", .label = "Tasks", .section = "plan"});
    return p;
  };
  // The third case fails at the 1, where the list of presets is expected, before the missing
  // bracket is reached. It shows that a damaged file is refused and not overwritten.
  struct Refusal {
    const char* id;
    const char* file;  // what the file holds first, nullptr: none
    std::string sentence;
  } refusals[] = {
      {"Mine", nullptr, "'Mine' is not a usable preset id (lowercase, digits, dashes)"},
      {"blank", nullptr,
       "'blank' is a shipped preset — pick another id; shipped: coding, coding-full, coding-fast, coding-prototype, "
       "web-product, tauri-product, flutter-stack-process, convex-stack-process, supabase-stack-process, blank"},
      {"mine", "[1", file_.string() + " is not a presets file: invalid type: integer `1`, expected a sequence at line 1 column 2"},
  };
  for (const auto& r : refusals) {
    fs::remove(file_);
    if (r.file) write_file(file_, r.file);
    auto got = save_preset(preset(r.id, "x"));
    ASSERT_FALSE(got) << r.id;
    EXPECT_EQ(got.error().message, r.sentence);
    // An empty string is expected where no file was there, so a refusal must not leave a new one
    // with text in it.
    EXPECT_EQ(read_file(file_), r.file ? r.file : "") << "the file is left as it was";
  }

  // The folder goes as well, so the first save has to create it.
  fs::remove_all(file_.parent_path());
  EXPECT_EQ(ids(catalogue()), kShipped);
  auto saved = save_preset(preset("mine", "Mine"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, file_);
  ASSERT_TRUE(save_preset(preset("other", "Other")));
  // The earlier "mine" is taken out and the new one appended, which is why "other" comes first in
  // the checks below.
  ASSERT_TRUE(save_preset(preset("mine", "Mine again")));
  // No time change is needed: a save empties the cache.
  EXPECT_EQ(ids(catalogue()), std::string(kShipped) + "other* mine* ");
  EXPECT_EQ(presets("mine")->label, "Mine again");
  const std::string text = read_file(file_);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->as_object().size(), 1u);
  EXPECT_TRUE(text.starts_with("{\n  \"presets\": [\n    {\n      \"id\": \"other\","));
  // Whether a preset is shipped is decided at load, so the flag is not written to the file.
  EXPECT_EQ(text.find("builtin"), std::string::npos);

  // A path that is there but cannot be read as a file is not replaced.
  fs::remove(file_);
  // Puts a folder where the file should be: it has a stamp, so save_preset tries to read it and
  // must stop there.
  fs::create_directories(file_);
  auto unreadable = save_preset(preset("mine", "Mine"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "read " + file_.string() + ": Is a directory");
  fs::remove(file_);

  // Entries of the file the catalogue drops are kept by a save.
  edit(R"({"presets":[{"id":"Bad","label":"B"}]})");
  ASSERT_TRUE(save_preset(preset("mine", "Mine")));
  EXPECT_NE(read_file(file_).find("\"Bad\""), std::string::npos);
}

// Saves from many threads at once: none is lost.
TEST_F(UserPresets, SavesAtOnceAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      Preset p;
      p.id = "p" + std::to_string(i);
      p.label = "P";
      // A fatal assertion would leave only this lambda and not the test, so the non-fatal form is
      // used.
      EXPECT_TRUE(save_preset(p));
    });
  for (auto& t : threads) t.join();
  auto file = json::read<PresetsFile>(read_file(file_));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->presets.size(), 8u);
  // Ten shipped presets and the eight saved ones make 18, so the saved ones also pass the load
  // check.
  EXPECT_EQ(catalogue().presets.size(), 18u);
}

// The shipped presets pass the checks a user's preset must pass.
TEST(ShippedPresetsAreUsable, EachPassesThePresetCheck) {
  // load_catalogue takes the shipped presets without checking them, so this loop is what holds
  // them to the rule.
  for (const Preset& p : builtin_presets()) {
    auto ok = validate_preset(p);
    EXPECT_TRUE(ok) << p.id << ": " << (ok ? "" : ok.error().message);
  }
}

TEST(PresetsPath, TheConfigurationFolderUnlessTheVariableNamesAFile) {
  // A value inherited from the environment would hide the default path.
  rez::env::unset_process("REZ_LAYOUT_PRESETS");
  auto p = user_presets_path();
  EXPECT_EQ(p.path, paths::rez_config_dir() / "layout-presets.json");
  EXPECT_EQ(p.path.parent_path().filename(), "rez-zevireru");
  EXPECT_FALSE(p.from_env);
  rez::env::set_process("REZ_LAYOUT_PRESETS", "/x/p.json");
  p = user_presets_path();
  // The path is given back without a look at the disk, so it need not exist.
  EXPECT_EQ(p.path, "/x/p.json");
  EXPECT_TRUE(p.from_env);
  rez::env::unset_process("REZ_LAYOUT_PRESETS");
}

TEST(PresetSummary, KeysInOrder) {
  auto full = builtin_preset("coding-full");
  ASSERT_TRUE(full);
  const json::Value s = preset_summary(*full);
  std::string keys;
  // The keys are joined in the order they are stored, so a moved key fails as well as a missing
  // one.
  for (const auto& [k, v] : s.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "id,label,description,family,builtin,aliasOf,legacy,views,collections,stages,");
  EXPECT_EQ(json::write(*s.find("aliasOf")), R"("coding")");
  EXPECT_EQ(json::write(*s.find("legacy")), "true");
  EXPECT_EQ(json::write(*s.find("builtin")), "true");
  // The counts here follow the shipped "coding-full" preset and change with it.
  EXPECT_EQ(s.find("views")->as_array().size(), 37u);
  EXPECT_EQ(json::write(s.find("views")->as_array()[1]), R"({"id":"tasks","label":"Tasks"})");
  EXPECT_EQ(json::write(*s.find("collections")),
            R"(["charter","design","adr","screens","releases","bugs","debt","changes"])");
  EXPECT_EQ(s.find("stages")->as_array().size(), 10u);

  // Only id and label are set, so the expected text shows the defaults: family "coding", empty
  // lists, and null for aliasOf.
  Preset mine;
  mine.id = "mine";
  mine.label = "Mine";
  EXPECT_EQ(json::write(preset_summary(mine)),
            R"({"id":"mine","label":"Mine","description":"","family":"coding","builtin":false,"aliasOf":null,)"
            R"("legacy":false,"views":[],"collections":[],"stages":[]})");
}

}  // namespace
}  // namespace rez::layout
