// The grant set, the authority's decisions and the paths chosen in dialogs;
// rezdev grants as a child process.
#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "lib/assets/embedded.hpp"
#include "lib/desktop/context.hpp"
#include "lib/desktop/grants.hpp"

namespace {

using namespace rez::desktop;

TEST(GrantSet, CountsByComponent) {
  const GrantSet set = grant_set();
  EXPECT_EQ(set.permitted.size(), 123u);
  std::size_t grants = 0;
  std::map<std::string, int> per;
  for (std::size_t i = 0; i < set.permitted.size(); ++i) {
    const auto& p = set.permitted[i];
    grants += p.grants.size();
    ++per[p.key.substr(0, p.key.find(':'))];
    if (i) {
      EXPECT_LT(set.permitted[i - 1].key, p.key);
    }
    for (const auto& g : p.grants) EXPECT_EQ(g.webview_pattern, "main");
  }
  EXPECT_EQ(grants, 159u);
  const std::map<std::string, int> want = {{"app", 8},   {"event", 4},        {"window", 28},   {"webview", 4},
                                           {"menu", 22}, {"tray", 12},        {"image", 5},     {"path", 8},
                                           {"resources", 1}, {"deep_link", 1}, {"dialog", 3},   {"fs", 9},
                                           {"notification", 16}, {"opener", 2}};
  EXPECT_EQ(per, want);
  EXPECT_TRUE(set.fs.allow.empty() && set.fs.deny.empty());
  EXPECT_EQ(set.opener.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(GrantAuthority, AdmitsOnlyTheMainViewAtOurOrigin) {
  const Authority release(grant_set()), dev(grant_set(), true);
  struct Case {
    const char* key;
    const char* label;
    const char* origin;
    bool admitted;
  } cases[] = {
      {"window:toggle_maximize", "main", "rez://localhost", true},
      {"window:toggle_maximize", "main", "rez://localhost/index.html?x=1", true},
      {"window:toggle_maximize", "main", "http://rez.localhost", true},
      {"window:toggle_maximize", "Main", "rez://localhost", false},
      {"window:toggle_maximize", "main ", "rez://localhost", false},
      {"window:toggle_maximize", "browser::x", "rez://localhost", false},
      {"window:toggle_maximize", "main", "https://example.com", false},
      {"window:toggle_maximize", "main", "rez://localhost.evil", false},
      {"window:toggle_maximize", "main", "http://localhost:1421", false},
      {"window:set_title", "main", "rez://localhost", false},
      {"window:close", "main", "rez://localhost", false},
      {"webview:create", "main", "rez://localhost", false},
      {"fs:remove", "main", "rez://localhost", false},
      {"opener:open_path", "main", "rez://localhost", false},
      {"WINDOW:toggle_maximize", "main", "rez://localhost", false},
      {"fs:write_file", "main", "rez://localhost", true},
      {"deep_link:get_current", "main", "rez://localhost", true},
  };
  for (const auto& c : cases) {
    const auto r = release.check(c.key, c.label, c.origin);
    EXPECT_EQ(!r.has_value(), c.admitted) << c.key << " " << c.label << " " << c.origin;
    if (r) {
      EXPECT_EQ(*r, std::string("not allowed: ") + c.key);
    }
  }
  EXPECT_FALSE(dev.check("window:toggle_maximize", "main", "http://localhost:1421"));
}

TEST(GrantAuthority, OpenerScope) {
  const Authority a(grant_set());
  for (const char* yes : {"https://example.com/a?b#c", "http://127.0.0.1:8080/", "mailto:a@b.example", "tel:+15550100",
                          "HTTPS://EXAMPLE.COM"})
    EXPECT_TRUE(a.opener_allows(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)", "", "https", "https:x",
                         "https://a b", "https://a\nb", "/etc/passwd"})
    EXPECT_FALSE(a.opener_allows(no)) << no;
}

TEST(GrantAuthority, FilesOnlyWhereThePersonChose) {
  const Authority a(grant_set());
  ChosenPaths chosen;
  chosen.saved("/home/p/export.txt");
  chosen.opened("/home/p/in.txt");
  auto fs = [&](const char* op, const char* path, const char* label = "main") {
    return !a.check_fs(op, path, label, "rez://localhost", chosen).has_value();
  };
  EXPECT_TRUE(fs("write_text_file", "/home/p/export.txt"));
  EXPECT_TRUE(fs("write_file", "/home/p/./export.txt"));
  EXPECT_TRUE(fs("read_text_file", "/home/p/export.txt"));
  EXPECT_FALSE(fs("write_file", "/home/p/other.txt"));
  EXPECT_FALSE(fs("write_file", "/home/p/in.txt"));
  EXPECT_TRUE(fs("read_file", "/home/p/in.txt"));
  EXPECT_FALSE(fs("read_file", "/etc/passwd"));
  EXPECT_FALSE(fs("write_file", "export.txt"));
  EXPECT_FALSE(fs("write_file", "/home/p/export.txt", "other"));
  EXPECT_EQ(*a.check_fs("remove", "/home/p/export.txt", "main", "rez://localhost", chosen), "not allowed: fs:remove");
}

TEST(DesktopContext, CarriesTheSetTheIconAndTheAuthority) {
  const Context c = make_context(rez::assets::embedded());
  EXPECT_EQ(c.window_icon.size(), 4096u);
  EXPECT_EQ(c.window_icon[3], 0);  // the corner is outside the rounded square
  bool teal = false, white = false;
  for (std::size_t i = 0; i < c.window_icon.size(); i += 4) {
    teal = teal || (c.window_icon[i] == 0x0f && c.window_icon[i + 3] == 0xff);
    white = white || (c.window_icon[i] == 0xff && c.window_icon[i + 3] == 0xff);
  }
  EXPECT_TRUE(teal && white);
  EXPECT_TRUE(rez::assets::lookup(c.assets, "/index.html").has_value());
  EXPECT_FALSE(c.authority.check("window:title", "main", "rez://localhost"));
  EXPECT_EQ(c.config.windows.at(0).label, "main");
}

TEST(GrantRezdev, ListsAndChecks) {
  auto list = rez::testing::rezdev("grants list");
  ASSERT_EQ(list.code, 0) << list.err;
  auto v = rez::json::parse(list.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("operations"), rez::json::Value(123));
  EXPECT_EQ(*v->find("grants"), rez::json::Value(159));
  EXPECT_EQ(*v->find("components")->find("window"), rez::json::Value(28));
  auto ok = rez::testing::rezdev("grants check window:toggle_maximize main rez://localhost");
  EXPECT_EQ(ok.code, 0) << ok.err;
  auto no = rez::testing::rezdev("grants check window:set_title main rez://localhost");
  EXPECT_EQ(no.code, 1);
  EXPECT_EQ(no.err, "not allowed: window:set_title\n");
  EXPECT_EQ(rez::testing::rezdev("grants opener mailto:a@b").code, 0);
  EXPECT_EQ(rez::testing::rezdev("grants opener file:///etc/passwd").code, 1);
}

}  // namespace
