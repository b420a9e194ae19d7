/*
 * Runs scan_folder on temporary folders holding small manifests and compares what it finds. Most
 * checks flatten the findings to text lines, so layer, choice, evidence and order must all match.
 */
#include "providers/scan/scan_folder.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::scan {
namespace {

// One line per finding, such as "api|Hono|package.json depends on hono", so a failed comparison
// prints readably.
std::vector<std::string> lines(const FolderScan& s) {
  std::vector<std::string> out;
  for (const auto& f : s.technologies) out.push_back(f.layer + "|" + f.choice + "|" + f.evidence);
  return out;
}

TEST(ScanFolder, ManifestsAndHostFiles) {
  testing::TempDir t;
  testing::write_file(t / "package.json", R"({
    "dependencies": {"react": "19", "hono": "4", "drizzle-orm": "0.4", "@clerk/clerk-react": "5"},
    "devDependencies": {"vite": "6", "tailwindcss": "4", "vitest": "3", "typescript": "5", "wrangler": "4"}
  })");
  testing::write_file(t / "wrangler.jsonc", "{}");
  // There is no Cargo.toml at the top, so Rust and Tauri can come only from the nested one.
  testing::write_file(t / "src-tauri/Cargo.toml", "[dependencies]\ntauri = \"2\"\n");
  auto got = lines(scan_folder(t.path()));
  const std::vector<std::string> want = {
      "framework|Vite + React|package.json depends on react and vite",
      "api|Hono|package.json depends on hono",
      "styling|Tailwind CSS|package.json depends on tailwindcss",
      "orm|Drizzle|package.json depends on drizzle-orm",
      "auth|Clerk|package.json depends on @clerk/clerk-react",
      "testing|Vitest|package.json depends on vitest",
      "hosting|Cloudflare Workers|package.json depends on wrangler",
      "language|TypeScript|package.json depends on typescript",
      "language|Rust|src-tauri/Cargo.toml present",
      "framework|Tauri|src-tauri/Cargo.toml depends on tauri",
  };
  // React is folded into "Vite + React", and wrangler.jsonc adds no second hosting line because
  // the wrangler package already gave that choice.
  EXPECT_EQ(got, want);
}

// An empty folder gives an empty list, and a package.json that does not parse does not keep
// pubspec.yaml from being read.
TEST(ScanFolder, FlutterAndNothing) {
  testing::TempDir t;
  EXPECT_EQ(json::write(scan_folder(t.path()).to_json()), R"({"technologies":[]})");
  testing::write_file(t / "package.json", "not json");
  testing::write_file(t / "pubspec.yaml", "dependencies:\n  flutter:\n    sdk: flutter\n  go_router: ^14.0.0\n");
  EXPECT_EQ(lines(scan_folder(t.path())),
            (std::vector<std::string>{"language|Dart|pubspec.yaml present",
                                      "framework|Flutter|pubspec.yaml depends on flutter",
                                      "routing|go_router|pubspec.yaml depends on go_router"}));
}

// The links lead to real files within the same temporary directory but outside the scanned folder.
TEST(ScanFolder, LinksOutOfTheFolderAreNotFollowed) {
  testing::TempDir t;
  testing::write_file(t / "outside/package.json", R"({"dependencies":{"next":"15"}})");
  testing::write_file(t / "outside/Dockerfile", "FROM scratch\n");
  std::filesystem::create_directories(t / "repo");
  std::filesystem::create_symlink(t / "outside/package.json", t / "repo/package.json");
  std::filesystem::create_symlink(t / "outside/Dockerfile", t / "repo/Dockerfile");
  EXPECT_TRUE(scan_folder(t / "repo").technologies.empty());
  // The same two files scanned directly give Next.js and Docker, which shows that the empty result
  // above comes from the links and not from the contents.
  EXPECT_EQ(scan_folder(t / "outside").technologies.size(), 2u);
}

}  // namespace
}  // namespace rez::scan
