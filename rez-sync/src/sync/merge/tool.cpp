/*
 * Runs one merge from its command line: it reads the three files, merges them by mode, puts the
 * result over the ours file and then writes the conflict report. run wraps run_checked, so an
 * exception ends as exit status 1. If ours or theirs is not UTF-8, non_text keeps one side whole
 * and the mode plays no part. The ours file is replaced before the report is written, so a failed
 * report returns 1 with the merged text already in place.
 */
#include "sync/merge/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/env/env.hpp"
#include "base/filesys/replace.hpp"
#include "base/result/result.hpp"
#include "base/text/text.hpp"
#include "sync/merge/merge.hpp"
#include "sync/merge/report.hpp"

namespace rez::merge_tool {
namespace {

std::string system_error(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("could not read " + path + ": " + system_error(errno));
  std::string data;
  struct stat st {};
  // The size is only a hint for the reservation. The loop reads until end of file, so a wrong or
  // zero size does not cut the data short.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("could not read " + path + ": " + system_error(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Replaces the ours file whole: a staging file beside it, renamed over it,
// so an interrupted run never leaves it cut short. It is not flushed: the
// file is git's working copy, which git reads back at once and never
// flushes itself, and a flush per file was a third of a merge's time.
Status replace_file(const std::string& path, std::string_view bytes) {
  // The process id separates runs that overlap and the counter separates calls within one run, so
  // they do not share a staging file.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  struct stat st {};
  // The new file takes over the old one's permission bits, with the file type masked off; a path
  // that stat cannot read gets 0644.
  const unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto r = filesys::replace(tmp, path, bytes, filesys::StageOptions{mode, true, false}); !r)
    return fail("could not write " + path + ": " + system_error(r.error().error));
  return {};
}

// One side is not UTF-8: the winner's bytes stand whole, and what the loser
// held is reported as text with its invalid sequences replaced.
merge::MergeOutcome non_text(const std::string& ours, const std::string& theirs,
                             const merge::MergeOptions& options) {
  const std::string ours_text = text::lossy_utf8(ours), theirs_text = text::lossy_utf8(theirs);
  const merge::Side kept = merge::side_by_times(options, ours_text, theirs_text);
  auto outcome = merge::parse_conflict(kept, ours_text, theirs_text, options);
  // The raw bytes are used here and not the replaced text, so the winner's invalid sequences stay
  // exactly as they were.
  outcome.text = kept == merge::Side::Theirs ? theirs : ours;
  return outcome;
}

int run_checked(std::vector<std::string> args) {
  auto failure = [](const std::string& message) {
    std::fprintf(stderr, "rez-merge: %s\n", message.c_str());
    return 1;
  };
  // This throws instead of returning a failure, so run prints its fixed internal error line and
  // not this text.
  for (const auto& a : args)
    if (!text::valid_utf8(a)) throw std::runtime_error("argument is not valid Unicode");

  merge::MergeOptions options;
  // Takes out the first --device and its value wherever they stand, so that the rest can be read
  // by position: "record --device d1 b o t p" becomes "record b o t p". At the very end it has no
  // value and is dropped alone.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--device") continue;
    if (i + 1 < args.size()) {
      options.device = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    }
    break;
  }
  // What is left is mode, base, ours, theirs and path; further arguments are ignored.
  if (args.size() < 5) return failure(kUsage);
  const std::string& mode = args[0];
  const std::string& ours_path = args[2];

  auto base = read_all(args[1]);
  if (!base) return failure(base.error().message);
  auto ours = read_all(ours_path);
  if (!ours) return failure(ours.error().message);
  auto theirs = read_all(args[3]);
  if (!theirs) return failure(theirs.error().message);

  options.path = args[4];
  options.ours_time = merge_time("REZ_MERGE_OURS_TIME");
  options.theirs_time = merge_time("REZ_MERGE_THEIRS_TIME");

  merge::MergeOutcome outcome;
  if (!text::valid_utf8(*ours) || !text::valid_utf8(*theirs)) {
    outcome = non_text(*ours, *theirs, options);  // whatever the mode
  } else {
    std::optional<std::string_view> base_text;  // an empty base counts as none
    // A base that is not UTF-8 is treated like an empty one, so the merge goes on without a base.
    if (!base->empty() && text::valid_utf8(*base)) base_text = *base;
    if (mode == "record") {
      outcome = merge::merge_record(base_text, *ours, *theirs, options);
    } else if (mode == "json") {
      outcome = merge::merge_json(base_text, *ours, *theirs, options);
    } else {
      return failure("no driver called " + mode);
    }
  }

  // A result equal to ours leaves the file untouched, modification time included.
  if (outcome.text != *ours)
    if (auto w = replace_file(ours_path, outcome.text); !w) return failure(w.error().message);
  if (auto r = conflict_report::write(outcome.conflicts); !r) return failure(r.error().message);
  return 0;
}

}  // namespace

std::optional<std::int64_t> parse_time(std::string_view s) {
  s = text::trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The signed range reaches one further below zero: 2^63 for a negative number, 2^63 - 1 for a
  // positive one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude * 10 + d cannot pass the limit. With the positive
    // limit and magnitude 922337203685477580, a digit 7 just fits, while a digit 8 lowers the
    // bound to 922337203685477579 and gives none.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> merge_time(const char* variable) {
  // An unset variable and a text that is not a number both end as none, and choose_side compares
  // the times only when both are there.
  const auto v = env::text(variable);
  if (!v) return std::nullopt;
  return parse_time(*v);
}

int run(std::vector<std::string> args) {
  try {
    return run_checked(std::move(args));
  } catch (...) {
    std::fputs("rez-merge: internal error\n", stderr);
    return 1;
  }
}

}  // namespace rez::merge_tool
