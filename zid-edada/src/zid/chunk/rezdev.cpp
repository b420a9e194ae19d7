// rezdev kg chunks FILE: the file cut as the code source cuts it (source
// files of the six languages along their syntax, 1,600 characters),
// Markdown by its headings (1,400), anything else as plain text (1,600).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "rezdev/rezdev.hpp"
#include "zid/chunk/chunk.hpp"

namespace {

// Given to skip_if for the optional fields, so that an empty one is left out of the JSON.
template <class T>
bool kg_chunk_absent(const std::optional<T>& v) {
  return !v.has_value();
}

// One shape serves all three kinds: code fills the two line numbers, Markdown fills the heading
// path, and plain text fills neither.
struct KgChunkOut {
  std::string text;
  std::optional<std::uint64_t> startLine;
  std::optional<std::uint64_t> endLine;
  std::optional<std::string> headingPath;
  static const rez::json::Record<KgChunkOut>& json_record() {
    // The record is built on the first call and shared afterwards. Its field order is the order of
    // the keys in the output.
    static const auto r = rez::json::record<KgChunkOut>(
        "KgChunkOut", rez::json::field("text", &KgChunkOut::text),
        rez::json::field("startLine", &KgChunkOut::startLine).skip_if(&kg_chunk_absent),
        rez::json::field("endLine", &KgChunkOut::endLine).skip_if(&kg_chunk_absent),
        rez::json::field("headingPath", &KgChunkOut::headingPath).skip_if(&kg_chunk_absent));
    return r;
  }
};

struct KgChunksOut {
  std::string kind;
  std::vector<KgChunkOut> chunks;
  static const rez::json::Record<KgChunksOut>& json_record() {
    static const auto r = rez::json::record<KgChunksOut>("KgChunksOut", rez::json::field("kind", &KgChunksOut::kind),
                                                         rez::json::field("chunks", &KgChunksOut::chunks));
    return r;
  }
};

int run_kg_chunks(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("kg chunks FILE");
  std::filesystem::path file(a[0]);
  // Binary mode keeps the bytes as they are on disk, so no platform rewrites line breaks before
  // the cutters see them.
  std::ifstream in(file, std::ios::binary);
  if (!in) return rezdev::fail("cannot read " + a[0]);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string source = ss.str();
  std::string ext = file.extension().string();
  // The extension comes with its dot, so ".TS" becomes "TS" here and "ts" below; a file without
  // one stays empty and ends up as text unless a language claims it.
  if (!ext.empty()) ext.erase(0, 1);
  ext = rez::text::to_lower(ext);
  KgChunksOut out;
  // Languages are asked first, so Markdown and plain text get only the extensions that no language
  // claims.
  if (auto lang = rez::tree::language_for_extension(ext)) {
    out.kind = "code";
    for (auto& c : rez::chunk::chunk_code(source, *lang, 1600))
      out.chunks.push_back({std::move(c.text), c.start_line, c.end_line, std::nullopt});
  } else if (ext == "md" || ext == "mdx" || ext == "markdown") {
    out.kind = "markdown";
    for (auto& c : rez::chunk::chunk_markdown(source, 1400))
      out.chunks.push_back({std::move(c.text), std::nullopt, std::nullopt, std::move(c.heading_path)});
  } else {
    out.kind = "text";
    for (auto& c : rez::chunk::chunk_text(source, 1600))
      out.chunks.push_back({std::move(c), std::nullopt, std::nullopt, std::nullopt});
  }
  // A file of only white space still prints its kind, with no chunks, and succeeds.
  std::printf("%s\n", rez::json::write(rez::json::to_value(out)).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Nothing in this file calls run_kg_chunks; it is reached through the pointer given to this object
// during static initialization.
static rezdev::Family kg_chunks_family("kg chunks", "FILE", &run_kg_chunks);
