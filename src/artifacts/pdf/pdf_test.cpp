// Finding the PDF browser: the environment first, then the configured path,
// then a Chromium-family program on PATH (a fake here); profile folders.
#include "artifacts/pdf/pdf.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/env/env.hpp"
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
  rez::env::set_process("PATH", (dir / "bin").c_str());
  rez::env::unset_process("REZ_PDF_BROWSER");
  rez::env::unset_process("REZ_CHROME_BIN");
  EXPECT_EQ(find_browser(std::nullopt), dir / "bin/chromium");
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "mine");
  rez::env::set_process("REZ_PDF_BROWSER", dir.path().c_str());  // a folder is passed over
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "mine");
  rez::env::set_process("REZ_PDF_BROWSER", (" " + (dir / "env").string() + " ").c_str());
  EXPECT_EQ(find_browser((dir / "mine").string()), dir / "env");
  rez::env::unset_process("REZ_PDF_BROWSER");
  rez::env::set_process("PATH", old.c_str());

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
