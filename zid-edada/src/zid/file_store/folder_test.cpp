/*
 * Exercises the staged write: temporaries made beside their targets are renamed into place, a plan
 * file lists the renames of a write of several files, and recovery finishes what a kill cut short.
 * Each test works in its own TempDir, with project files under a kg folder. Where flushes or
 * renames matter, a FaultyFileSystem is put in place through Installed to count, log or fail the
 * calls made from then on, so the point at which it is installed decides what is counted.
 */
#include "zid/file_store/folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/filesys/faulty.hpp"
#include "base/testing/testing.hpp"

namespace rez::file_store {
namespace {

using rez::testing::TempDir;
using rez::testing::read_file;
using rez::testing::write_file;

// Compares the last extension, so "edges.jsonl.9-2.tmp" counts and "c.tmp.bak" does not. The
// folder must exist, or the iterator throws.
std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}

TEST(FileStoreFolder, TemporariesAreFlushedRenamedAndTheFolderFlushed) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  // write_temp refuses a target whose project folder, here p1, is missing.
  fs::create_directories(kg);
  filesys::FaultyFileSystem faulty;
  filesys::Installed installed(faulty);
  auto a = write_temp(kg / "nodes.jsonl", "n\n");
  auto b = write_temp(kg / "edges.jsonl", "e\n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The temporary shares its target's folder, and the process id in its name keeps two live
  // processes from staging under the same one.
  EXPECT_TRUE(a->string().starts_with((kg / "nodes.jsonl").string() + "." + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(a->extension(), ".tmp");
  // Read between staging and commit, so that the flushes of the two phases can be told apart.
  const unsigned flushed_staging = faulty.calls(filesys::Op::Fsync);
  EXPECT_GE(flushed_staging, 2u);  // each temporary reached the disk before any rename
  ASSERT_TRUE(commit_all({{*a, kg / "nodes.jsonl"}, {*b, kg / "edges.jsonl"}}));
  EXPECT_GT(faulty.calls(filesys::Op::Fsync), flushed_staging);  // then the folder
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "n\n");
  EXPECT_EQ(read_file(kg / "edges.jsonl"), "e\n");
  EXPECT_TRUE(tmp_files(dir.path()).empty());
}

// A planned write of several files flushes the plan with their temporaries
// (no flush of its own), puts it in place and flushes its folder before the
// first target changes, renames in order, then flushes the folders once.
TEST(FileStoreFolder, APlannedWriteStagesItsPlanWithTheFiles) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  // One target is replaced while the other two are new, and the vectors folder does not exist yet.
  write_file(kg / "nodes.jsonl", "old\n");
  const fs::path plan = kg / "renames.json";
  filesys::FaultyFileSystem faulty;
  filesys::Installed installed(faulty);
  // A file's parts are written one after the other: "n", "" and "\n" give "n\n", the empty part
  // adding nothing.
  const std::vector<TempFile> files = {{kg / "nodes.jsonl", {"n", "", "\n"}},
                                       {kg / "edges.jsonl", {"e\n"}},
                                       {kg / "vectors/m.bin", {"v"}}};
  ASSERT_TRUE(write_planned(files, plan));
  std::vector<std::string> renamed;
  // Keeps the target of each rename: in "rename a.tmp -> a" the arrow is found at 12, and skipping
  // its 4 characters leaves "a".
  for (const auto& line : faulty.log())
    if (line.starts_with("rename ")) renamed.push_back(line.substr(line.find(" -> ") + 4));
  // The plan has to come first: a kill after a target changed but before the plan was in place
  // would leave no list of the renames still to make.
  EXPECT_EQ(renamed, (std::vector<std::string>{plan.string(), (kg / "nodes.jsonl").string(),
                                               (kg / "edges.jsonl").string(), (kg / "vectors/m.bin").string()}));
  // Three files and the plan flushed together, the plan's folder, then the
  // two folders of the targets.
  EXPECT_EQ(faulty.calls(filesys::Op::Fsync), 4u + 1u + 2u);
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "n\n");
  EXPECT_EQ(read_file(kg / "edges.jsonl"), "e\n");
  EXPECT_EQ(read_file(kg / "vectors/m.bin"), "v");
  EXPECT_FALSE(fs::exists(plan));
  EXPECT_TRUE(tmp_files(dir.path()).empty());

  // One file needs no plan: nothing but the file and its folder is flushed.
  filesys::FaultyFileSystem one;
  // A new instance counts from zero, so the flushes of the first write stay out of the numbers
  // below.
  filesys::Installed again(one);
  ASSERT_TRUE(write_planned({{kg / "nodes.jsonl", {"m\n"}}}, plan));
  EXPECT_EQ(one.calls(filesys::Op::Fsync), 2u);
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "m\n");
  EXPECT_FALSE(fs::exists(plan));
}

TEST(FileStoreFolder, AFailedRenameLeavesNoTemporaryAndStopsTheRest) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  write_file(kg / "nodes.jsonl", "old\n");
  auto a = write_temp(kg / "nodes.jsonl", "new\n");
  auto b = write_temp(kg / "edges.jsonl", "e\n");
  ASSERT_TRUE(a && b);
  filesys::FaultyFileSystem faulty;
  filesys::Installed installed(faulty);
  // Both files were staged before the install and no plan is passed, so the first rename is the
  // one into nodes.jsonl.
  faulty.fail(filesys::Op::Rename, 1, EACCES);
  auto r = commit_all({{*a, kg / "nodes.jsonl"}, {*b, kg / "edges.jsonl"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename into " + (kg / "nodes.jsonl").string() + ": ")) << r.error().message;
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "old\n");
  EXPECT_FALSE(fs::exists(kg / "edges.jsonl"));
  // Neither the temporary whose rename failed nor the one never tried is left.
  EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST(FileStoreFolder, ADeletedProjectsFolderIsNeverMadeAgain) {
  TempDir dir;
  // Nothing made p1, so creating the missing parents here would bring a deleted project back.
  auto gone = write_temp(dir / "p1/kg/vectors/m.bin", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, (dir / "p1").string() + " is gone: the project was deleted");
  EXPECT_FALSE(fs::exists(dir / "p1"));
  // The plain folder is missing too, but this path has no kg folder in it and is not taken for a
  // deleted project's.
  EXPECT_FALSE(project_gone(dir / "plain/file.txt"));
  fs::create_directories(dir / "p2");
  // Only the project folder has to exist; the missing kg and vectors below it are made by the
  // write that follows.
  EXPECT_FALSE(project_gone(dir / "p2/kg/meta.json"));
  auto made = write_temp(dir / "p2/kg/vectors/m.bin", "x");
  ASSERT_TRUE(made) << made.error().message;
}

TEST(FileStoreFolder, SweepAndSize) {
  TempDir dir;
  write_file(dir / "kg/a.tmp", "1");
  write_file(dir / "kg/sub/b.tmp", "22");
  write_file(dir / "kg/c.tmp.bak", "333");
  write_file(dir / "kg/tmp", "4444");
  write_file(dir / "outside/big.bin", std::string(1000, 'x'));
  fs::create_directory_symlink(dir / "outside", dir / "kg/link");
  // The link counts as itself, its size being the length of the path it holds; following it would
  // add the 1000 bytes of big.bin.
  EXPECT_EQ(folder_size(dir / "kg"), 1u + 2u + 3u + 4u + (dir / "outside").string().size());
  sweep_temp_files(dir / "kg");
  EXPECT_FALSE(fs::exists(dir / "kg/a.tmp"));
  EXPECT_FALSE(fs::exists(dir / "kg/sub/b.tmp"));
  EXPECT_TRUE(fs::exists(dir / "kg/c.tmp.bak"));
  EXPECT_TRUE(fs::exists(dir / "kg/tmp"));
  EXPECT_EQ(folder_size(dir / "missing"), 0u);
}

// A write of several files killed between its renames: the next open
// makes the renames the plan still lists, and a write that ends leaves no plan.
TEST(FileStoreFolder, APlannedWriteIsFinishedAfterAKill) {
  TempDir dir;
  const fs::path kg = dir / "p1/kg";
  // Its temporary, nodes.jsonl.9-1.tmp, is deliberately absent though the plan lists it: that
  // entry must be passed over and the target left as it is.
  write_file(kg / "nodes.jsonl", "new nodes\n");  // renamed before the kill
  write_file(kg / "edges.jsonl", "old edges\n");
  write_file(kg / "vectors/m.bin", "old");
  write_file(kg / "edges.jsonl.9-2.tmp", "new edges\n");
  write_file(kg / "vectors/m.bin.9-4.tmp", "new");
  write_file(kg / "x.9-5.tmp", "never outside the folder");
  write_file(kg / "renames.json",
             R"([["nodes.jsonl.9-1.tmp","nodes.jsonl"],["edges.jsonl.9-2.tmp","edges.jsonl"],)"
             R"(["vectors/m.bin.9-4.tmp","vectors/m.bin"],["x.9-5.tmp","../outside"]])");
  finish_renames(kg / "renames.json");
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "new nodes\n");
  EXPECT_EQ(read_file(kg / "edges.jsonl"), "new edges\n");
  EXPECT_EQ(read_file(kg / "vectors/m.bin"), "new");
  EXPECT_FALSE(fs::exists(kg / "renames.json"));
  // The plan's last entry climbs out of the folder with "..", so it is not carried out even though
  // its temporary exists.
  EXPECT_FALSE(fs::exists(dir / "p1/outside"));
  // The sweep must follow finish_renames: run first, it would delete the temporaries holding the
  // only copy of the new edges and vectors.
  sweep_temp_files(kg);  // as the open does next
  EXPECT_TRUE(tmp_files(dir.path()).empty());

  auto a = write_temp(kg / "nodes.jsonl", "n2\n");
  auto b = write_temp(kg / "edges.jsonl", "e2\n");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(commit_all({{*a, kg / "nodes.jsonl"}, {*b, kg / "edges.jsonl"}}, kg / "renames.json"));
  EXPECT_EQ(read_file(kg / "edges.jsonl"), "e2\n");
  EXPECT_FALSE(fs::exists(kg / "renames.json"));
  finish_renames(kg / "renames.json");  // no plan: nothing to do
  EXPECT_EQ(read_file(kg / "nodes.jsonl"), "n2\n");
}

}  // namespace
}  // namespace rez::file_store
