/*
 * Draws the window icon pixel by pixel and assembles the shell's context. default_window_icon
 * tests each pixel's centre against a few shapes, using to_segment for the straight strokes;
 * make_context puts the result beside the configuration, the assets, the package information and
 * an Authority over grant_set.
 */
#include "lib/desktop/context.hpp"

#include <cmath>

namespace rez::desktop {

namespace {

// Distance from p to the segment a-b.
double to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  // Keeps the nearest point between the two ends. The division above needs a and b to differ, as
  // they do for every stroke drawn here.
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<std::uint8_t> default_window_icon() {
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // Rounded square, corner radius 6.
      const double qx = std::max(std::abs(cx - 16) - 10, 0.0), qy = std::max(std::abs(cy - 16) - 10, 0.0);
      // Pixel (0, 0) has qx = qy = 5.5, a distance of about 7.8, and stays transparent; pixel (0,
      // 16) has 5.5 and 0 and is painted.
      if (std::hypot(qx, qy) > 6) continue;
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      p[0] = 0x0f, p[1] = 0x8b, p[2] = 0x8d, p[3] = 0xff;
      // The spanner: a handle from lower left to the head, an open ring.
      const bool handle = to_segment(cx, cy, 8, 24, 18, 14) < 2.2;
      const double ring = std::hypot(cx - 20.5, cy - 11.5);
      // The last term cuts the opening at the upper right, where cx + cy > 30.5: centre (24.5,
      // 9.5) lies in the ring but is left out.
      const bool head = ring < 5.5 && ring > 2.2 && !(cx > 20 && cy < 12 && cx - 20 > 12 - cy - 1.5);
      const bool spark = to_segment(cx, cy, 25, 22, 25, 27) < 0.8 || to_segment(cx, cy, 22.5, 24.5, 27.5, 24.5) < 0.8;
      if (handle || head || spark) p[0] = p[1] = p[2] = 0xff;
    }
  return px;
}

Context make_context(assets::Set assets) {
  Config config = make_config();
  return Context{std::move(config), assets, default_window_icon(), package_info(), Authority(grant_set())};
}

}  // namespace rez::desktop
