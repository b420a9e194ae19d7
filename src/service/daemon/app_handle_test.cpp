// The window's handle is kept by the first set-up that hands it over, and
// the user interface's address follows the development variable, then the
// handle, then the development server.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "service/daemon/app_handle.hpp"

namespace {

rez::desktop::AppHandle handle(std::string origin, int* emitted) {
  rez::desktop::AppHandle h;
  h.origin = std::move(origin);
  h.emit = [emitted](const std::string&, const rez::json::Value&) {
    ++*emitted;
    return true;
  };
  return h;
}

}  // namespace

TEST(AppHandle, TheFirstHandleStaysAndNamesTheInterfacesAddress) {
  rez::testing::ScopedEnv dev("REZ_WEB_DEV_URL", std::nullopt);
  EXPECT_FALSE(rez::desktop::app_handle());
  EXPECT_EQ(rez::daemon::ui_origin(), "http://localhost:1421");

  int first = 0, second = 0;
  rez::desktop::set_app_handle(handle("rez://localhost", &first));
  rez::desktop::set_app_handle(handle("rez://elsewhere", &second));
  auto h = rez::desktop::app_handle();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->origin, "rez://localhost");
  EXPECT_TRUE(h->emit("e", rez::json::Value(nullptr)));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(rez::daemon::ui_origin(), "rez://localhost");

  // The browser operations keep a copy of their own.
  EXPECT_FALSE(rez::browser::app_handle());
  rez::browser::set_app_handle(handle("rez://localhost", &second));
  ASSERT_TRUE(rez::browser::app_handle());
  EXPECT_EQ(rez::desktop::app_handle()->origin, "rez://localhost");

  {
    rez::testing::ScopedEnv set("REZ_WEB_DEV_URL", "http://localhost:5173/");
    EXPECT_EQ(rez::daemon::ui_origin(), "http://localhost:5173/");
  }
  {
    rez::testing::ScopedEnv empty("REZ_WEB_DEV_URL", "");
    EXPECT_EQ(rez::daemon::ui_origin(), "rez://localhost");
  }
}
