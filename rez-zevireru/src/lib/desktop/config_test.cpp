// The configuration the shell receives: the policy text, the one window and
// the deep-link settings.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "lib/desktop/config.hpp"

namespace {

using namespace rez::desktop;

// Compares the whole text, so it pins the order of directives and of sources, the single blanks
// between sources, and the missing semicolon at the end. A source added to policy_directives must
// be added here at the same place.
TEST(DesktopConfig, PolicyIsTheElevenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; "
            "img-src 'self' data: blob: http://127.0.0.1:7421 http: https: rez: http://rez.localhost; "
            "media-src 'self' http://127.0.0.1:7421 http: https: rez: http://rez.localhost; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:7421 http://localhost:1421 http: https: "
            "ws: wss: rez: http://rez.localhost; "
            "frame-src http://localhost:* http://127.0.0.1:* http: https:; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "font-src 'self' data: https://fonts.gstatic.com; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

TEST(DesktopConfig, OneMainWindowAndTheDeepLinkScheme) {
  const Config c = make_config();
  // Stops the test here if the list is empty, since windows[0] is read next.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Rez Zevireru");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440.0, 900.0));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900.0, 600.0));
  // The two maximum sizes are optionals, so they count as set whatever number they hold, even 0.
  // One failure covers all six fields and does not say which one was set.
  EXPECT_FALSE(w.max_width || w.max_height || w.centered || w.maximized || w.zoom_hotkeys || w.drag_drop_handling);
  EXPECT_EQ(c.policy, content_security_policy());
  // Written out as text, so an extra key or a changed nesting fails too.
  EXPECT_EQ(rez::json::write(c.deep_link),
            R"({"desktop":{"schemes":["app.mossgate.rez"]},"mobile":[{"appLink":false,"scheme":["app.mossgate.rez"]}]})");
  EXPECT_EQ(c.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.icons.size(), 7u);
  const PackageInfo p = package_info();
  EXPECT_EQ(p.name, "Rez Zevireru");
  // Checks the three numbers only, not the version text they are stored beside; a new version has
  // to change this line.
  EXPECT_EQ(std::tuple(p.major, p.minor, p.patch), std::tuple(0, 5, 4));
  EXPECT_TRUE(p.description.starts_with("AI-assisted REZ project platform — "));
}

}  // namespace
