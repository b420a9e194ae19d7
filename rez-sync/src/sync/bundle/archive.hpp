#pragma once
// A bundle file: one zstd frame (level 3) over a tar stream of plain files
// with GNU headers (mode 0644, time 0, no owner). The writer streams member
// files into it; the reader hands out entries one by one with their data.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result/result.hpp"

namespace rez::bundle {

class ArchiveWriter {
 public:
  // A new file readable by its owner only, in place of what stood at the
  // path (a file or a link is removed, never followed).
  static Result<ArchiveWriter> create(const std::filesystem::path& path);
  ArchiveWriter(ArchiveWriter&&) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
  ~ArchiveWriter();
  // One regular-file entry named `name` holding the file's bytes.
  Status add(const std::string& name, const std::filesystem::path& file);
  // The two zero blocks, the end of the frame, flushed and closed.
  Status finish();

 private:
  struct Impl;
  explicit ArchiveWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ArchiveEntry {
  std::string name;  // long names and pax paths applied
  char type = 0;     // the header's type flag
  std::uint64_t size = 0;
};

class ArchiveReader {
 public:
  // Errors: "could not open <path>: ...", "<path> is not a .duzozir file (it is not zstd data)".
  static Result<ArchiveReader> open(const std::filesystem::path& path);
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();
  // The next entry, none at the end of the archive; the data of the entry
  // before is skipped when it was not read. Error texts are the reader's
  // (a damaged frame, a bad header, a cut stream).
  Result<std::optional<ArchiveEntry>> next();
  // Up to n bytes of the current entry's data; 0 at its end.
  Result<std::size_t> read(char* out, std::size_t n);
  // Whether any entry header was read yet.
  bool started() const;

 private:
  struct Impl;
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rez::bundle
