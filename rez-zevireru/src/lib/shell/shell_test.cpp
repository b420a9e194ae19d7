// The desktop program without a display: its password-helper role against
// a loopback stub of the service, its failure to run without a display,
// and the desktop entry and deep-link arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "lib/shell/desktop_entry.hpp"
#include "lib/shell/shell.hpp"
#include "lib/shell/test_support.hpp"

namespace fs = std::filesystem;
using rez::shell::testing::Loopback;
using rez::shell::testing::Reply;

namespace {

// Runs the program with a clean environment but for HOME, PATH and what is
// given; no DISPLAY, so a window could never open.
rez::testing::Ran program(const fs::path& home, const std::string& env, const std::string& args = "") {
  const std::string cmd = "env -i HOME='" + home.string() + "' PATH=/usr/bin:/bin " + env + " '" +
                          (rez::testing::bin_dir() / "rez_zevireru").string() + "' " + args;
  return rez::testing::run_shell(cmd);
}

bool empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

}  // namespace

TEST(DesktopProgram, AsPasswordHelperItAnswersThroughTheServiceAndOpensNothing) {
  rez::testing::TempDir home;
  Loopback stub([](const std::string& line, const std::string&) {
    return line.starts_with("POST /api/ssh/askpass ") ? Reply{"200 OK", "text/plain", "hunter2"}
                                                      : Reply{"404 Not Found", "text/plain", ""};
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/api/ssh/askpass";
  // Both variables present, the nonce empty: the helper runs.
  auto ok = program(home.path(), "REZ_SSH_ASKPASS_URL=" + url + " REZ_SSH_ASKPASS_NONCE=", "'Password for x:'");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "hunter2\n");
  ASSERT_EQ(stub.heads().size(), 1u);
  EXPECT_TRUE(stub.heads()[0].ends_with(R"({"nonce":"","prompt":"Password for x:"})")) << stub.heads()[0];
  EXPECT_TRUE(empty_folder(home.path())) << "the helper left files under HOME";

  struct Case {
    std::string url;
    std::string err;
  };
  Loopback refusing([](const std::string&, const std::string&) { return Reply{"403 Forbidden", "text/plain", "no"}; });
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/ssh/askpass";
  for (const Case& c : {Case{"http://example.com:1/api/ssh/askpass", "REZ askpass: the address is not REZ's own\n"},
                        Case{"http://127.0.0.1:1/api/ssh/askpass/x", "REZ askpass: the address is not REZ's own\n"},
                        Case{refused, "REZ askpass: refused (403 Forbidden)\n"}}) {
    auto r = program(home.path(), "REZ_SSH_ASKPASS_URL=" + c.url + " REZ_SSH_ASKPASS_NONCE=n1");
    EXPECT_EQ(r.code, 1) << c.url;
    EXPECT_EQ(r.err, c.err) << c.url;
    EXPECT_EQ(r.out, "") << c.url;
  }
  EXPECT_TRUE(empty_folder(home.path()));
}

TEST(DesktopProgram, WithOneHelperVariableItIsTheWindowAndFailsWithoutADisplay) {
  rez::testing::TempDir home;
  for (const std::string env : {"REZ_SSH_ASKPASS_URL=http://127.0.0.1:1/api/ssh/askpass", "REZ_SSH_ASKPASS_NONCE=n1", ""}) {
    auto r = program(home.path(), env);
    EXPECT_EQ(r.code, 101) << env;
    EXPECT_TRUE(r.err.starts_with("[rez] running the application failed: ")) << env << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST(DesktopEntry, IsWrittenWholeWhenMissingOrDifferentAndNamesTheProgramsScheme) {
  rez::testing::TempDir data;
  rez::env::set_process("XDG_DATA_HOME", data.path().c_str());
  const fs::path entry = data.path() / "applications" / "app.mossgate.rez.desktop";
  EXPECT_EQ(rez::shell::desktop_entry_path(), entry);

  auto first = rez::shell::write_desktop_entry("/opt/rez/bin/rez_zevireru");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  const std::string text = rez::testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=/opt/rez/bin/rez_zevireru %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/app.mossgate.rez;\n"), std::string::npos) << text;
  // The same text is left alone; another program path rewrites it.
  EXPECT_FALSE(*rez::shell::write_desktop_entry("/opt/rez/bin/rez_zevireru"));
  EXPECT_TRUE(*rez::shell::write_desktop_entry("/home/a b/rez_zevireru"));
  EXPECT_NE(rez::testing::read_file(entry).find("\nExec=\"/home/a b/rez_zevireru\" %u\n"), std::string::npos);
  rez::testing::write_file(entry, "[Desktop Entry]\nstale\n");
  EXPECT_TRUE(*rez::shell::write_desktop_entry("/opt/rez/bin/rez_zevireru"));
  EXPECT_EQ(rez::testing::read_file(entry), text);

  // The desktop's own validator accepts it, where it is installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    auto v = rez::testing::run_shell("desktop-file-validate '" + entry.string() + "'");
    EXPECT_EQ(v.code, 0) << v.out << v.err;
  }
  rez::env::unset_process("XDG_DATA_HOME");
}

TEST(DesktopEntry, DeepLinksAreTheArgumentsOfTheProgramsSchemeAfterTheProgram) {
  EXPECT_EQ(rez::shell::deep_links({"app.mossgate.rez://self", "APP.Mossgate.Rez://auth/callback?x=1", "--flag",
                                    "app.mossgate.rezz://no", "app.mossgate.rez", "https://x", "app.mossgate.rez:x"}),
            (std::vector<std::string>{"APP.Mossgate.Rez://auth/callback?x=1", "app.mossgate.rez:x"}));
  EXPECT_TRUE(rez::shell::deep_links({"/usr/bin/rez_zevireru"}).empty());
}

TEST(DesktopInstall, PlacesTheProgramItsDesktopEntryAndItsIcons) {
  rez::testing::TempDir prefix;
  const fs::path build = rez::testing::bin_dir().parent_path();
  auto r = rez::testing::run_shell("cmake --install '" + build.string() + "' --prefix '" + prefix.path().string() + "'");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(prefix / "bin/rez_zevireru"));
  for (const char* size : {"32x32", "128x128", "256x256", "512x512"})
    EXPECT_TRUE(fs::exists(prefix.path() / "share/icons/hicolor" / size / "apps/app.mossgate.rez.png")) << size;
  const fs::path entry = prefix / "share/applications/app.mossgate.rez.desktop";
  const std::string text = rez::testing::read_file(entry);
  EXPECT_NE(text.find("/bin/rez_zevireru %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/app.mossgate.rez;\n"), std::string::npos) << text;
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    auto v = rez::testing::run_shell("desktop-file-validate '" + entry.string() + "'");
    EXPECT_EQ(v.code, 0) << v.out << v.err;
  }
}
