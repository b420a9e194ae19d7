// Finding the PDF browser: the environment first, then the configured path,
// then a Chromium-family program on PATH (a fake here); profile folders.
#include "artifacts/pdf/pdf.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::pdf {
namespace {

TEST(PdfBrowser, TheOrderOfTheCandidates) {
  testing::TempDir dir;
  testing::write_file(dir / "bin/chromium", "#!/bin/sh\n");
  ::chmod((dir / "bin/chromium").c_str(), 0755);
  testing::write_file(dir / "mine", "");
  testing::write_file(dir / "env", "");
  const std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ::unsetenv("REZ_PDF_BROWSER");
  ::unsetenv("REZ_CHROME_BIN");
  EXPECT_EQ(find_browser(std::nullopt), dir / "bin/chromium");
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "mine");
  ::setenv("REZ_PDF_BROWSER", dir.path().c_str(), 1);  // a folder is passed over
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "mine");
  ::setenv("REZ_PDF_BROWSER", (" " + (dir / "env").string() + " ").c_str(), 1);
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "env");
  ::unsetenv("REZ_PDF_BROWSER");
  ::setenv("PATH", old.c_str(), 1);

  auto a = make_profile_folder();
  auto b = make_profile_folder();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::filesystem::is_directory(*a));
  std::filesystem::remove(*a);
  std::filesystem::remove(*b);
}

}  // namespace
}  // namespace rez::pdf
