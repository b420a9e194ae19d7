// A project's screen: layout::build_for_project of the built-in coding type
// under an overlay of 20 edits, and layout::apply_ops of 20 operations,
// beside the floor of copying the type once, in the same run.
//
// Prints the time of each (best of 20 rounds) and their ratios to the
// floor, with the aims (resolution under 100 us, operations under 1 ms);
// exits 1 when one is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "project/config/types.hpp"
#include "project/layout/ops.hpp"
#include "project/layout/resolve.hpp"

#include "aim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;

template <class F>
double best_us(int calls, F f) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    for (int n = 0; n < calls; ++n) f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
  }
  return best;
}

namespace layout = rez::layout;

}  // namespace

int main() {
  const rez::config::ProjectType type = rez::config::coding_type();
  const auto& views = type.views;
  if (views.size() < 12) return 1;

  // 20 edits: four added views, four hidden, four patched, an order of four,
  // and widget edits on four views.
  layout::LayoutOverlay overlay;
  for (int i = 0; i < 4; ++i) {
    layout::View v;
    v.id = "mine" + std::to_string(i);
    v.label = "Mine";
    v.section = views[0].section;
    overlay.views.add.push_back(v);
    overlay.views.hidden[views[i + 1].id] = true;
    overlay.views.patch[views[i + 5].id] = layout::ViewPatch{std::string("Renamed"), std::string(""), {}, {}};
    overlay.views.order.push_back(views[9 - i].id);
  }
  int widget_edits = 0;
  for (const layout::View& v : views) {
    if (v.widgets.empty() || widget_edits == 4) continue;
    overlay.widgets[v.id].props[v.widgets[0].id] = rez::json::Object{{"title", "T"}};
    ++widget_edits;
  }

  std::vector<layout::LayoutOp> ops;
  for (int i = 0; i < 5; ++i) {
    layout::op::AddView add;
    add.view.id = "op" + std::to_string(i);
    add.view.label = "Op";
    add.view.section = views[0].section;
    ops.emplace_back(add);
    ops.emplace_back(layout::op::HideView{views[i + 1].id, true});
    ops.emplace_back(layout::op::PatchView{views[i + 6].id, layout::ViewPatch{std::string("P"), {}, {}, {}}});
    ops.emplace_back(layout::op::MoveView{"op" + std::to_string(i), {}, {}, 0});
  }

  std::size_t seen = 0;
  const double floor = best_us(2000, [&] {
    rez::config::ProjectType copy = type;
    seen += copy.views.size();
  });
  const double resolve = best_us(2000, [&] {
    auto r = layout::build_for_project(type, &overlay);
    seen += r ? r->type.views.size() : 0;
  });
  const double apply = best_us(100, [&] {
    layout::LayoutOverlay o;
    seen += layout::apply_ops(o, type, ops) ? o.views.add.size() : 0;
  });
  std::printf("coding type: %zu views; overlay of 20 edits; 20 operations; best of %d rounds\n", views.size(), kRounds);
  std::printf("  copy of the type:           %9.2f us\n", floor);
  std::printf("  resolution under overlay:   %9.2f us  (%.1fx the copy; aim under 100 us)\n", resolve, resolve / floor);
  std::printf("  20 operations:              %9.2f us  (%.1fx the copy; aim under 1000 us)\n", apply, apply / floor);
  rez::bench::Aims aims;
  aims.at_most("resolution under overlay, us", resolve, 100.0);
  aims.at_most("20 operations, us", apply, 1000.0);
  aims.holds("the resolution and operations gave views", seen != 0);
  return aims.exit_code();
}
