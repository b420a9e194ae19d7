// The layout record's normalisation, the shipped layouts, finding a layout
// by name and the form sent to the window, as tables of JSON texts.
#include "ui/tool_windows/layout.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "ui/tool_windows/file.hpp"

namespace rez::tool_windows {
namespace {

// A text that does not parse is reported with its content, and the test goes on with a null value
// instead of reading an empty result.
json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Layouts are compared as compact text, so the order of members is checked along with their
// values.
std::string text(const json::Value& v) { return json::write(v); }

constexpr const char* kSix =
    R"({"left":null,"left-split":null,"right":null,"right-split":null,"bottom":null,"bottom-split":null})";

// The empty layout with the given members replaced, as compact text.
std::string empty_with(std::initializer_list<std::pair<const char*, const char*>> members) {
  // The members given should be ones the empty layout already has: replacing them keeps the fixed
  // order that the text comparison needs.
  json::Value v = empty_layout();
  for (const auto& [k, t] : members) v.as_object().set(k, j(t));
  return text(v);
}

// Feeds one raw layout at a time to normalize_layout and compares the whole result, so a piece
// that leaks through shows up even where the case is about another member. The default layout is
// the fallback, which keeps a refused input (nav.projects and views shown) apart from an accepted
// but empty one.
TEST(LayoutToolWindows, Normalisation) {
  const std::string fallback = text(default_layout());
  std::string placements70 = "{";
  // Makes w0 to w69 with a bad id right after w3. The expected text holds w0 to w63, which shows
  // that the bad entry uses up none of the 64 places.
  for (int i = 0; i < 70; ++i)
    placements70 += (i ? "," : "") + std::string("\"w") + std::to_string(i) + "\":{\"anchor\":\"right\"}" +
                    (i == 3 ? ",\"bad id\":{\"anchor\":\"left\"}" : "");
  placements70 += "}";
  std::string kept64 = "{";
  for (int i = 0; i < 64; ++i) kept64 += (i ? "," : "") + std::string("\"w") + std::to_string(i) + "\":{\"anchor\":\"right\"}";
  kept64 += "}";
  // One byte over the longest id allowed.
  const std::string id65(65, 'a');
  // Some numbers traced: sizes left 150 rises to 200 and bottom 1000 falls to 900, while right is
  // dropped because sizes knows only left and bottom. 450.5 rounds to 451, and splits of 10 and 90
  // end at 15 and 85. A maximized bottom with no window in it turns to null, and a stash of six
  // nulls does too.
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"version":"1","visible":{"left":"git"}})", fallback},
      {R"({"version":1.0})", fallback},
      {R"([1])", fallback},
      {R"({"version":1})", text(empty_layout())},
      {R"({"version":1,"visible":{"left":"git","right":"git"}})",
       empty_with({{"visible", R"({"left":"git","left-split":null,"right":null,"right-split":null,"bottom":null,"bottom-split":null})"}})},
      {R"({"version":1,"visible":{"left-split":"x","left":"x"}})",
       empty_with({{"visible", R"({"left":"x","left-split":null,"right":null,"right-split":null,"bottom":null,"bottom-split":null})"}})},
      {R"({"version":1,"visible":{"left":"a b","right":"-x","bottom":")" + id65 + R"("},"lastActive":"ok:1_.-"})",
       empty_with({{"lastActive", R"("ok:1_.-")"}})},
      {R"({"version":1,"sizes":{"left":150,"bottom":1000,"right":300}})", empty_with({{"sizes", R"({"left":200,"bottom":900})"}})},
      {R"({"version":1,"sizes":{"left":450.5}})", empty_with({{"sizes", R"({"left":451})"}})},
      {R"({"version":1,"sizes":{"left":"450","bottom":-1e300}})", empty_with({{"sizes", R"({"bottom":120})"}})},
      {R"({"version":1,"splits":{"top":50,"right":10,"left":90}})", empty_with({{"splits", R"({"left":85,"right":15})"}})},
      {R"({"version":1,"maximized":"right","visible":{"right":"views"}})",
       empty_with({{"visible", R"({"left":null,"left-split":null,"right":"views","right-split":null,"bottom":null,"bottom-split":null})"}})},
      {R"({"version":1,"maximized":"left","visible":{"left-split":"files"}})",
       empty_with({{"visible", R"({"left":null,"left-split":"files","right":null,"right-split":null,"bottom":null,"bottom-split":null})"},
                   {"maximized", R"("left")"}})},
      {R"({"version":1,"maximized":"bottom"})", text(empty_layout())},
      {"{\"version\":1,\"placements\":" + placements70 + "}", empty_with({{"placements", kept64.c_str()}})},
      {R"({"version":1,"placements":{"a":{"anchor":"left","split":"yes","order":-5},"b":{"anchor":"top"},"c":{"order":3,"split":true,"anchor":"bottom","x":1},"d":7}})",
       empty_with({{"placements", R"({"a":{"anchor":"left","order":0},"c":{"anchor":"bottom","split":true,"order":3}})"}})},
      {std::string(R"({"version":1,"stashed":)") + kSix + "}", text(empty_layout())},
      {R"({"version":1,"stashed":{"bottom":"run"},"remembered":{"bottom":"run","top":"x","left":7},"extra":1})",
       empty_with({{"remembered", R"({"bottom":"run"})"},
                   {"stashed", R"({"left":null,"left-split":null,"right":null,"right-split":null,"bottom":"run","bottom-split":null})"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(text(normalize_layout(j(c.input), default_layout())), c.want) << c.input;
}

TEST(LayoutToolWindows, ShippedLayouts) {
  auto shipped = shipped_layouts();
  ASSERT_EQ(shipped.size(), 4u);
  struct Case {
    const char *name, *left, *right, *bottom;
  } cases[] = {{"Default", "nav.projects", "views", nullptr},
               {"Review", "nav.projects", "git", nullptr},
               {"Agents", "nav.agents", "sessions", "run"},
               {"Focus", nullptr, nullptr, nullptr}};
  // Normalising uses the empty layout as fallback here, so a shipped layout that was refused would
  // come back empty and fail, except for Focus, which is empty itself.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(shipped[i].first, c.name);
    auto opt = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
    EXPECT_EQ(text(shipped[i].second), text(layout_with(opt(c.left), opt(c.right), opt(c.bottom)))) << c.name;
    // Shipped layouts are already normal.
    EXPECT_EQ(text(normalize_layout(shipped[i].second, empty_layout())), text(shipped[i].second)) << c.name;
  }
  EXPECT_EQ(text(shipped[0].second), text(default_layout()));
  EXPECT_EQ(text(shipped[3].second), text(empty_layout()));
}

TEST(LayoutToolWindows, NamedLayoutAndTheFormSent) {
  // Three kept layouts, each for one rule: Review collides with a shipped name, mine has pieces to
  // be mended, and old has a version that is refused.
  const json::Value file = j(R"({"projects":{},"revs":{},"named":{
      "Review":{"version":1,"visible":{"left":"files"}},
      "mine":{"version":1,"visible":{"bottom":"run","right":"run"},"sizes":{"left":9999},"stashed":{"left":"git"},"lastActive":"run"},
      "old":{"version":2}}})");
  // A shipped name always wins; case matters.
  EXPECT_EQ(text(*named_layout(file, "Review")), text(layout_with("nav.projects", "git", std::nullopt)));
  EXPECT_EQ(named_layout(file, "review"), std::nullopt);
  EXPECT_EQ(named_layout(file, "nope"), std::nullopt);
  // A file without a `named` map gives no layout, the same as an unknown name.
  EXPECT_EQ(named_layout(j("{}"), "mine"), std::nullopt);
  // A kept one comes normalised against the default layout.
  auto mine = named_layout(file, "mine");
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(mine);
  // run was asked for in bottom and right; right comes earlier in the slot order and keeps it,
  // though bottom stands first in the text. The width 9999 is clamped to 700. The stash and the
  // last active window survive here and go only in for_keeping.
  EXPECT_EQ(text(*mine),
            empty_with({{"visible", R"({"left":null,"left-split":null,"right":"run","right-split":null,"bottom":null,"bottom-split":null})"},
                        {"sizes", R"({"left":700})"},
                        {"stashed", R"({"left":"git","left-split":null,"right":null,"right-split":null,"bottom":null,"bottom-split":null})"},
                        {"lastActive", R"("run")"}}));
  // The name is found, so the refused version 2 yields the default layout and not an empty
  // optional.
  EXPECT_EQ(text(*named_layout(file, "old")), text(default_layout()));
  // Sent to the window: no stash and no last active window.
  EXPECT_EQ(text(for_keeping(*mine)),
            empty_with({{"visible", R"({"left":null,"left-split":null,"right":"run","right-split":null,"bottom":null,"bottom-split":null})"},
                        {"sizes", R"({"left":700})"}}));
  // A JSON null has no version, so the fallback comes through, with its stash and last active
  // window already null.
  EXPECT_EQ(text(for_keeping(j("null"))), text(default_layout()));
}

TEST(LayoutToolWindows, WindowIdsAndNumbers) {
  // The pair of 64 and 65 bytes marks the length limit. A dot is fine inside an id but not at its
  // start, and a letter outside ASCII is refused.
  struct Id {
    std::string id;
    bool ok;
  } ids[] = {{"a", true}, {"9x", true}, {"nav.projects", true}, {std::string(64, 'z'), true}, {std::string(65, 'z'), false},
             {"", false}, {"-a", false}, {".a", false}, {"a b", false}, {"a/b", false}, {"caf\u00e9", false}};
  for (const auto& c : ids) EXPECT_EQ(valid_window_id(c.id), c.ok) << c.id;
  // All are clamped to 0 to 100. -0.5 rounds away from zero to -1 and then rises to 0; 2.5 gives
  // 3. The largest unsigned value saturates at the int64 maximum before it falls to 100, where a
  // plain cast would have made it -1 and so 0.
  struct Num {
    const char* v;
    std::optional<std::int64_t> want;
  } nums[] = {{"5", 5},  {"-5", 0},  {"2.5", 3},  {"-0.5", 0}, {"99.4", 99}, {"1e30", 100}, {"18446744073709551615", 100},
              {"\"7\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}};
  for (const auto& c : nums) {
    json::Value v = j(c.v);
    EXPECT_EQ(clamp_number(&v, 0, 100), c.want) << c.v;
  }
  // A null pointer is what a lookup gives for a missing member.
  EXPECT_EQ(clamp_number(nullptr, 0, 1), std::nullopt);
  // The range reaches below zero so that the rounding itself shows and is not hidden by the clamp.
  json::Value neg = j("-2.5");
  EXPECT_EQ(clamp_number(&neg, -10, 10), -3);  // half away from zero
}

TEST(LayoutToolWindows, PatchesAndHideAll) {
  const json::Value def = default_layout();
  struct Case {
    const char* patch;
    const char* key;
    const char* want;
  };
  // Each patch starts from the default layout, with nav.projects in left and views in right.
  // Moving nav.projects to right empties left and pushes views out. The version in a patch is
  // ignored, and a `splits` that is no object is skipped while the `sizes` beside it still apply.
  const Case cases[] = {
      {R"({"visible":{"right":"nav.projects"}})", "visible",
       R"({"left":null,"left-split":null,"right":"nav.projects","right-split":null,"bottom":null,"bottom-split":null})"},
      {R"({"visible":{"left":null}})", "visible",
       R"({"left":null,"left-split":null,"right":"views","right-split":null,"bottom":null,"bottom-split":null})"},
      {R"({"version":2})", "version", "1"},
      {R"({"sizes":{"left":300},"splits":"x"})", "sizes", R"({"left":300})"},
      {R"({"lastActive":"git"})", "lastActive", R"("git")"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(*merge_patch(def, j(c.patch)).find(c.key)), c.want) << c.patch;
  // A null map entry removes it; the map's last entry takes its place.
  json::Value placed = merge_patch(
      def, j(R"({"placements":{"git":{"anchor":"left"},"files":{"anchor":"right"},"run":{"anchor":"bottom"}}})"));
  EXPECT_EQ(text(*merge_patch(placed, j(R"({"placements":{"git":null}})")).find("placements")),
            R"({"run":{"anchor":"bottom"},"files":{"anchor":"right"}})");
  // A patch that is not an object leaves the base as it was.
  EXPECT_EQ(text(merge_patch(def, j("[1]"))), text(def));

  // Hides and then brings back: the first call moves the shown slots to the stash and also
  // remembers them by slot, the second restores the same slots and clears the stash.
  json::Value away = toggle_hide_all(def);
  EXPECT_EQ(text(*away.find("visible")), kSix);
  EXPECT_EQ(text(*away.find("remembered")), R"({"left":"nav.projects","right":"views"})");
  EXPECT_EQ(text(*away.find("stashed")), text(*def.find("visible")));
  json::Value again = toggle_hide_all(away);
  EXPECT_EQ(text(*again.find("visible")), text(*def.find("visible")));
  EXPECT_TRUE(again.find("stashed")->is_null());
  // Nothing shown and nothing stashed: the toggle changes nothing.
  EXPECT_EQ(text(toggle_hide_all(empty_layout())), text(empty_layout()));
}

TEST(LayoutToolWindows, LayoutNames) {
  // 40 characters in 80 bytes, so a limit counted in bytes would refuse this name.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string name;
    bool ok;
  };
  // "\x7f" is 127 and "\xc2\x85" decodes to 133, both within the refused control range; "\xff" is
  // not valid UTF-8. A space inside a name is allowed, one at either end is not.
  const Case cases[] = {{"", false},          {std::string(41, 'a'), false}, {" Review", false}, {"Review ", false},
                        {"a\tb", false},      {"a\x7f", false},              {"a\xc2\x85", false}, {accented, true},
                        {"My layout", true},   {"\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(valid_layout_name(c.name), c.ok) << c.name;
}

TEST(LayoutToolWindows, TheFileReadAndWritten) {
  testing::TempDir t;
  // The folder is still empty, so this is the case of the missing file.
  EXPECT_EQ(load_local(t.path()), ToolWindowsFile{});
  ToolWindowsFile f;
  // b goes in before a, and z stands before version inside a: the expected text has the projects
  // sorted but the members of a layout in their own order.
  f.projects["b"] = j(R"({"version":1})");
  f.projects["a"] = j(R"({"z":1,"version":1})");
  // The count starts from 0 for an unknown project, so the first bump gives 1. Project b is never
  // bumped and so has no entry in `revs`.
  EXPECT_EQ(bump_rev(f, "a"), 1u);
  EXPECT_EQ(bump_rev(f, "a"), 2u);
  ASSERT_TRUE(save_local(t.path(), f));
  EXPECT_EQ(testing::read_file(file_path(t.path())),
            "{\n  \"projects\": {\n    \"a\": {\n      \"z\": 1,\n      \"version\": 1\n    },\n    \"b\": {\n      "
            "\"version\": 1\n    }\n  },\n  \"revs\": {\n    \"a\": 2\n  },\n  \"named\": {}\n}");
  // Reading back must give an equal record, the two revisions included as numbers.
  EXPECT_EQ(load_local(t.path()), f);
  // A negative revision, an array where an object belongs, broken JSON and a fractional revision:
  // each one empties the whole record.
  for (const char* bad : {R"({"revs":{"a":-1}})", R"({"projects":[]})", "{", R"({"revs":{"a":1.5}})"}) {
    testing::write_file(file_path(t.path()), bad);
    EXPECT_EQ(load_local(t.path()), ToolWindowsFile{}) << bad;
  }
}

}  // namespace
}  // namespace rez::tool_windows
