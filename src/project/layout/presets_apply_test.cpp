// Presets reaching projects: seeding, the collections that apply, and
// replace and merge over the coding type.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "project/config/types.hpp"
#include "project/collections/presets.hpp"
#include "project/layout/presets_apply.hpp"
#include "project/layout/resolve.hpp"

namespace rez::layout {
namespace {

// Only the id and title are set, so whatever else a test finds in the project came from the preset
// or from the test itself.
project::Project fresh_presets_apply() {
  project::Project p;
  p.meta.id = "p";
  p.meta.title = "P";
  return p;
}

// The result of apply_preset tells whether anything was seeded: general and no preset at all give
// false and leave the project equal to a fresh one.
TEST(PresetsOnProjects, Seeding) {
  project::Project general = fresh_presets_apply();
  EXPECT_FALSE(apply_preset(general, "general"));
  EXPECT_FALSE(apply_preset(general, std::nullopt));
  EXPECT_EQ(general, fresh_presets_apply());

  project::Project p = fresh_presets_apply();
  // With a process already in place, only the collections are left to seed, which is still enough
  // for true.
  p.process = project::ProcessSpec{};
  p.process->profile = "mine";
  EXPECT_TRUE(apply_preset(p, "coding"));
  EXPECT_EQ(p.process->profile, "mine") << "a process already there stays";
  EXPECT_EQ(p.collections.size(), builtin_preset("coding")->collections.size());
  EXPECT_FALSE(apply_preset(p, "coding")) << "nothing left to seed";
}

// A project without collections of its own is given the preset's, marked as inherited.
TEST(PresetsOnProjects, CollectionsThatApply) {
  project::Project p = fresh_presets_apply();
  auto inherited = resolve_preset(p, "coding");
  EXPECT_TRUE(inherited.inherited);
  // The coding preset's eight, and the feature tree every coding project declares.
  EXPECT_EQ(inherited.collections.size(), 9u);
  EXPECT_FALSE(resolve_preset(p, "general").inherited);
  EXPECT_TRUE(resolve_preset(p, "general").collections.empty());
  // One collection of its own ends the inheritance: the count falls from 9 to 2, not up to 10.
  p.collections.push_back(inherited.collections[0]);
  auto own = resolve_preset(p, "coding");
  EXPECT_FALSE(own.inherited);
  ASSERT_EQ(own.collections.size(), 2u) << "its own one, and the feature tree";
}

TEST(PresetsOnProjects, ReplaceTakesThePresetWhole) {
  project::Project p = fresh_presets_apply();
  const auto type = config::coding_type();
  const auto blank = builtin_preset("blank");
  ASSERT_TRUE(blank);
  // The root does not exist, and the replace must succeed all the same: a project with no files on
  // disk holds no records to keep.
  auto report = replace_or_merge_preset(p, type, *blank, PresetMode::Replace, "/nonexistent");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->process_replaced);
  ASSERT_TRUE(p.layout);
  EXPECT_EQ(p.layout->base, LayoutBase::None);
  EXPECT_EQ(p.layout->views.add, blank->views);
  EXPECT_TRUE(p.process);
  auto resolved = build_for_project(type, &*p.layout);
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Equal counts show that none of the coding type's views came through beside the preset's, as
  // base none asks.
  EXPECT_EQ(resolved->type.views.size(), blank->views.size());
  // Twice is the same as once.
  project::Project again = p;
  ASSERT_TRUE(replace_or_merge_preset(again, type, *blank, PresetMode::Replace, "/nonexistent"));
  EXPECT_EQ(again, p);
}

// The first merge fills an empty project, the second finds nothing to add, and the third is
// refused.
TEST(PresetsOnProjects, MergeAddsWhatIsMissingOrChangesNothing) {
  const auto type = config::coding_type();
  const auto coding = builtin_preset("coding");
  ASSERT_TRUE(coding);
  project::Project p = fresh_presets_apply();
  auto first = replace_or_merge_preset(p, type, *coding, PresetMode::Merge, "/nonexistent");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->process_replaced) << "a project without a process takes the preset's";
  EXPECT_EQ(first->collections_added.size(), coding->collections.size());
  auto second = replace_or_merge_preset(p, type, *coding, PresetMode::Merge, "/nonexistent");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->collections_added.empty());
  EXPECT_FALSE(second->process_replaced);

  // An overlay that removed a type view the preset also declares: the view
  // goes back into the overlay's additions beside the type's own, and the
  // second resolution refuses; nothing changes.
  ASSERT_FALSE(coding->views.empty());
  // Takes the first view of the preset whose id the type declares as well; the refusal below needs
  // such an id.
  std::string shared;
  for (const View& v : coding->views)
    for (const View& t : type.views)
      if (t.id == v.id && shared.empty()) shared = v.id;
  ASSERT_FALSE(shared.empty());
  project::Project removed = fresh_presets_apply();
  removed.layout = LayoutOverlay{};
  removed.layout->views.remove = {shared};
  // The copy is taken before the merge so that the whole project, not only its layout, can be
  // compared after the refusal.
  const project::Project before = removed;
  auto refused = replace_or_merge_preset(removed, type, *coding, PresetMode::Merge, "/nonexistent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "view '" + shared + "' already exists in type 'coding' — patch it instead of adding it");
  EXPECT_EQ(removed, before);
}

}  // namespace
}  // namespace rez::layout
