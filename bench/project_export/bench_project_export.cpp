// A project whose Files tab holds 200 MB (50 files of 4 MB) on the local
// disk store: its export as one bundle streamed into a file, beside reading the
// same files and Base64-encoding them into one written file (aim: at most
// 1.5x); then the import of that bundle text under a new id, beside decoding
// the same Base64 texts and writing each file with fsync (aim: at most
// 1.5x). Exits 1 when an aim is missed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "data_sync/project_export/project_export.hpp"
#include "files/file_storage/storage.hpp"
#include "files/tree_files/ops.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace pe = rez::project_export;
namespace json = rez::json;

namespace {

constexpr int kFiles = 50;
// 4u << 20 is 4,194,304 bytes, so 50 files make the 200 MB.
constexpr std::size_t kBytes = 4u << 20;

// The same seed gives the same bytes on every run. Only whole 8-byte words are filled, so a length
// that is no multiple of 8 would end in zero bytes; kBytes divides evenly into 524,288 words.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_synced(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure, and fsync runs only after a full write. The descriptor is
  // closed on either outcome.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-project-export-" + std::to_string(::getpid()));
  // A process id can come round again, so a folder left by an earlier run is cleared first.
  fs::remove_all(root);
  fs::create_directories(root);
  // The store opens on the same root that the bundles are imported into; the export's floor later
  // reads its files straight from .files/projects/p below it.
  auto local = rez::file_storage::open_local(root);
  if (!local) return 1;
  rez::file_storage::install(std::move(*local));

  // The project, made by an import of a bundle that carries the files.
  json::Object bytes, tree_files;
  json::Array files_rows;
  // The encoded texts are kept beside the bundle because the import's floor decodes them directly,
  // without parsing any JSON.
  std::vector<std::string> encoded;
  for (int i = 0; i < kFiles; ++i) {
    // Ids run from file_1000 to file_1049. The export's floor rebuilds the same names to find the
    // stored files, so the two must change together.
    const std::string id = "file_" + std::to_string(1000 + i);
    encoded.push_back(rez::tree_files::base64_encode(random_bytes(kBytes, static_cast<unsigned>(i))));
    // The id ties the two halves of a file: its text here and its row in files_rows, which carries
    // the name, type and size.
    bytes.push_back(id, json::Value(encoded.back()));
    files_rows.push_back(json::Value(json::Object{{"id", json::Value(id)},
                                                  {"name", json::Value(id + ".bin")},
                                                  {"key", json::Value("")},
                                                  {"mime", json::Value("application/octet-stream")},
                                                  {"bytes", json::Value(std::uint64_t{kBytes})},
                                                  {"createdAt", json::Value("2026-12-01T00:00:00Z")}}));
  }
  json::Value seed(json::Object{
      {"version", json::Value(std::uint64_t{4})},
      {"exportedAt", json::Value("2026-12-01T00:00:00Z")},
      {"project", json::Value(json::Object{{"meta", json::Value(json::Object{{"id", json::Value("p")},
                                                                            {"title", json::Value("P")}})}})},
      {"files", json::Value(json::Array{})},
      {"filesTree", json::Value(json::Object{{"folders", json::Value(json::Array{})},
                                             {"files", json::Value(std::move(files_rows))}})},
      {"fileBytes", json::Value(std::move(bytes))}});
  // This import is setup and stays outside the timings. The id "p" is the one the export asks for
  // and the floor's path contains.
  if (auto made = pe::import_bundle(root, seed, std::string("p")); !made) {
    std::fprintf(stderr, "making the project failed: %s\n", made.error().message.c_str());
    return 1;
  }

  // Export beside read + Base64 + one written file.
  std::string bundle_text;
  bool exported = true;
  const double ours = rez::bench::best_ms(
      [&] {
        // Written as the route streams it: piece by piece into the file.
        auto writer = pe::prepare_export(root, "p");
        // The flag can only fall: one failed round keeps it false, and the last check then misses.
        exported = exported && writer.has_value();
        if (!writer) return;
        // Opening truncates the file, so each round leaves exactly one bundle. The stream closes
        // inside the lambda, which puts the final flush in the measured time.
        std::ofstream out(root / "bundle.json", std::ios::binary);
        auto done = writer->write([&](std::string_view piece) {
          out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
          // The stream's state goes back to the writer after each piece, so a failed write is
          // reported and not lost.
          return static_cast<bool>(out);
        });
        exported = exported && done.has_value();
      },
      [] {}, 3);
  // Read after the timing, this is the text left by the last export round, and the import below
  // parses it.
  bundle_text = read_all(root / "bundle.json");
  const double floor = rez::bench::best_ms(
      [&] {
        // The floor also truncates and closes its file in every round, so both sides pay for
        // writing one whole file.
        std::ofstream out(root / "floor.txt", std::ios::binary);
        for (int i = 0; i < kFiles; ++i)
          out << rez::tree_files::base64_encode(
              read_all(root / ".files/projects/p" / ("file_" + std::to_string(1000 + i))));
      },
      [] {}, 3);
  std::printf("export of a project with %d MB of Files: %.1f ms; reading and Base64-encoding into one file: %.1f ms; "
              "ratio %.2f (aim <= 1.5)\n",
              static_cast<int>(kFiles * (kBytes >> 20)), ours, floor, ours / floor);

  // Import beside decoding and writing each file with fsync.
  int n = 0;
  bool imported = true;
  const double in_ours = rez::bench::best_ms(
      [&] {
        // Parsing the bundle is part of the measured import, though the floor has no such step.
        auto v = json::parse(bundle_text);
        if (!v) {
          imported = false;
          return;
        }
        // The counter gives every round a new id, q0, q1 and so on, so no import meets a project
        // made by an earlier one.
        auto done = pe::import_bundle(root, *v, "q" + std::to_string(n++));
        if (!done) std::fprintf(stderr, "import failed: %s\n", done.error().message.c_str());
        imported = imported && done.has_value();
      },
      [] {}, 3);
  // write_synced creates files but no folders, so this one must exist before the floor runs.
  fs::create_directories(root / "plain");
  const double in_floor = rez::bench::best_ms(
      [&] {
        for (int i = 0; i < kFiles; ++i) {
          auto decoded = pe::decode_base64(encoded[static_cast<std::size_t>(i)]);
          // A failure in the floor clears the same flag, since a floor that skipped work would
          // make the ratio meaningless.
          if (!decoded || !write_synced(root / "plain" / std::to_string(i), *decoded)) imported = false;
        }
      },
      [] {}, 3);
  std::printf("import of that bundle: %.1f ms; decoding and writing the same bytes with fsync: %.1f ms; ratio %.2f "
              "(aim <= 1.5)\n",
              in_ours, in_floor, in_ours / in_floor);
  // The figures are already in memory, so the folder can go before the aims are judged.
  fs::remove_all(root);
  rez::bench::Aims aims;
  aims.at_most("export / read, Base64 and write", ours / floor, 1.5);
  aims.at_most("import / decode and write with fsync", in_ours / in_floor, 1.5);
  aims.holds("every export and import succeeded", exported && imported);
  return aims.exit_code();
}
