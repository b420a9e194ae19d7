// A writer process killed at random moments while it applies batches and
// stores and flushes vectors: after each kill every line of the line files
// reads as its record in id order, the next open leaves no temporary file
// behind and the vector files agreeing, and one completed batch brings the
// store to what a clean store holds after the same batch (no chunk of a
// removed node left behind by a write cut between its renames).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "base/filesys/filesys.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "zid/file_store/store.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::file_store {
namespace {

constexpr int kReliabilityNodes = 40;
constexpr const char* kReliabilityModel = "bge-small-en-v1.5";

// Every node of the round retitled, one chunk each with the round in its
// text, links along the line; the source's older nodes swept.
model::Batch reliability_batch(int round) {
  model::Batch b;
  b.complete_for_source = "code";
  const int count = kReliabilityNodes - round % 7;  // some nodes come and go
  for (int k = 0; k < count; ++k) {
    model::Node n;
    n.id = "file:f" + std::to_string(k);
    n.kind = "file";
    n.family = "code";
    n.title = "f" + std::to_string(k) + " round " + std::to_string(round);
    n.source = "code";
    b.nodes.push_back(n);
    model::Chunk c;
    c.node_id = n.id;
    c.ord = 0;
    c.id = model::chunk_id(c.node_id, 0);
    c.text = "round " + std::to_string(round) + " text of f" + std::to_string(k) + std::string(200, 'x');
    c.hash = graph_util::sha256_hex(c.text);
    b.chunks.push_back(c);
    if (k > 0) {
      model::Edge e;
      e.from = "file:f" + std::to_string(k - 1);
      e.rel = "imports";
      e.to = n.id;
      e.id = model::edge_key(e.from, e.rel, e.to);
      e.source = "code";
      b.edges.push_back(e);
    }
  }
  return b;
}

// One round: the batch, then a vector for every chunk, written out.
bool reliability_round(FileStore& s, int round) {
  const auto b = reliability_batch(round);
  if (auto r = s.apply(b); !r) return std::fprintf(stderr, "apply: %s\n", r.error().message.c_str()), false;
  std::vector<graph_store::Embedding> vs;
  for (const auto& c : b.chunks) vs.push_back({c.id, c.hash, std::vector<float>(8, static_cast<float>(round))});
  if (auto r = s.put_embeddings(kReliabilityModel, vs); !r)
    return std::fprintf(stderr, "vectors: %s\n", r.error().message.c_str()), false;
  if (auto r = s.flush(); !r) return std::fprintf(stderr, "flush: %s\n", r.error().message.c_str()), false;
  return true;
}

// The real file system, except that the process kills itself just before
// its nth rename: a kill between two renames of one write, every time.
class ReliabilityKillAtRename final : public filesys::FileSystem {
 public:
  explicit ReliabilityKillAtRename(unsigned nth) : nth_(nth) {}
  Result<int, int> open(const fs::path& p, int flags, unsigned mode) override { return real().open(p, flags, mode); }
  void close(int fd) override { real().close(fd); }
  int write_all(int fd, std::string_view bytes) override { return real().write_all(fd, bytes); }
  int fsync(int fd) override { return real().fsync(fd); }
  int rename(const fs::path& from, const fs::path& to) override {
    if (++renames_ == nth_) ::raise(SIGKILL);
    return real().rename(from, to);
  }
  int remove(const fs::path& p) override { return real().remove(p); }
  int make_dir(const fs::path& p, unsigned mode) override { return real().make_dir(p, mode); }
  Result<std::vector<std::string>, int> list(const fs::path& dir) override { return real().list(dir); }
  int stat(const fs::path& p, struct stat& out, bool follow) override { return real().stat(p, out, follow); }
  int fstat(int fd, struct stat& out) override { return real().fstat(fd, out); }
  int lock(int fd, int how) override { return real().lock(fd, how); }

 private:
  static filesys::FileSystem& real() { return filesys::real(); }
  unsigned nth_;
  unsigned renames_ = 0;
};

// A child writing rounds from `first` on, forever (until killed) or
// `rounds`; with kill_at_rename, killing itself before that rename.
pid_t reliability_writer(const fs::path& kg, int first, int rounds, unsigned kill_at_rename = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ReliabilityKillAtRename killer(kill_at_rename);
    std::optional<filesys::Installed> installed;
    if (kill_at_rename) installed.emplace(killer);
    auto s = FileStore::open(kg, "p1");
    if (!s) ::_exit(2);
    for (int r = first; rounds < 0 || r < first + rounds; ++r)
      if (!reliability_round(**s, r)) ::_exit(3);
    ::_exit(0);
  }
  return pid;
}

template <class T>
void reliability_lines_read(const fs::path& file) {
  std::string last;
  for (const auto& line : rez::testing::read_lines(file)) {
    auto rec = json::read<T>(line);
    ASSERT_TRUE(rec) << file << ": " << line.substr(0, 80);
    EXPECT_LT(last, rec->id) << file;
    last = rec->id;
  }
}

std::vector<std::string> reliability_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}

TEST(FileStoreReliability, KilledWritersLeaveWholeFilesAndACompletedBatchRepairsAll) {
  rez::testing::TempDir dir;
  const fs::path kg = dir.path() / "p1/kg";
  {
    pid_t w = reliability_writer(kg, 0, 1);
    int status = 0;
    ::waitpid(w, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 gen(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int killed = 0, mismatched = 0;
  for (int round = 1; round <= 30; ++round) {
    // Odd rounds die at a random moment, even ones just before a random rename.
    const pid_t w = reliability_writer(kg, round * 1000, -1, round % 2 ? 0 : 1 + gen() % 40);
    if (round % 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + gen() % 40000));
      ::kill(w, SIGKILL);
    }
    int status = 0;
    ::waitpid(w, &status, 0);
    if (WIFSIGNALED(status)) ++killed;
    reliability_lines_read<model::Node>(kg / "nodes.jsonl");
    reliability_lines_read<model::Edge>(kg / "edges.jsonl");
    reliability_lines_read<model::Chunk>(kg / "chunks.jsonl");
    // The files of one write are renamed one after the other: a kill between
    // the renames leaves them apart until the next open finishes the write.
    const fs::path idx = kg / "vectors" / (std::string(kReliabilityModel) + ".idx.json");
    const fs::path bin = kg / "vectors" / (std::string(kReliabilityModel) + ".bin");
    const auto apart = [&] {
      return fs::exists(idx) && !VectorIndex::load(rez::testing::read_file(idx), rez::testing::read_file(bin));
    };
    if (apart()) ++mismatched;
    auto s = FileStore::open(kg, "p1");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(reliability_temporaries(kg).empty()) << reliability_temporaries(kg).front();
    EXPECT_FALSE(apart()) << "round " << round;
  }
  EXPECT_GT(killed, 20);
  RecordProperty("vector_pairs_apart_before_open", mismatched);

  // One batch to its end: the store holds what a clean one holds.
  const pid_t w = reliability_writer(kg, 99, 1);
  int status = 0;
  ::waitpid(w, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path clean_kg = dir.path() / "clean/kg";
  {
    auto clean = FileStore::open(clean_kg, "p1");
    ASSERT_TRUE(clean && reliability_round(**clean, 99));
  }
  auto got = FileStore::open(kg, "p1");
  auto want = FileStore::open(clean_kg, "p1");
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*(*got)->node_ids(), *(*want)->node_ids());
  for (const char* f : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"})
    EXPECT_EQ(rez::testing::read_file(kg / f), rez::testing::read_file(clean_kg / f)) << f;
  // The vectors follow their history's order; the same chunks hold them.
  const auto pairs = [](const fs::path& k) {
    auto t = VectorIndex::load(rez::testing::read_file(k / "vectors/bge-small-en-v1.5.idx.json"),
                               rez::testing::read_file(k / "vectors/bge-small-en-v1.5.bin"));
    std::vector<std::pair<std::string, std::string>> out;
    if (t)
      for (const auto& e : t->entries()) out.emplace_back(e.chunk_id, e.hash);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pairs(kg), pairs(clean_kg));
  EXPECT_FALSE(pairs(kg).empty());
  EXPECT_TRUE((*got)->chunks_missing_embedding(kReliabilityModel, 100)->empty());
}

}  // namespace
}  // namespace rez::file_store
