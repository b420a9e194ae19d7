// The read and the seed of a project's design file, on the blocking pool.
#include <sys/stat.h>

#include "base/json/record.hpp"
#include "repo/repofs/files.hpp"
#include "ui/design_file/design_file.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"

namespace rez::design_file {

namespace {

// Answers the read and the seed of the design file as JSON. Both look for other files that claim
// to be the design file: the read lists them beside the summary, while the seed refuses because of
// them. The seed goes from checks to text to a new file, and then reports the hash, the size and
// the problems found in what it wrote.
json::Array texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// For failures of the file layer, answered as 400; the two conflicts in `seed_design` build their
// own 409.
SeedRefusal refused(std::string sentence) {
  return SeedRefusal{400, json::Object{{"error", std::move(sentence)}}};
}

}  // namespace

// Built once and then shared. A field of `SeedAnswer` has to be listed here to be part of the
// record.
const json::Record<SeedAnswer>& SeedAnswer::json_record() {
  static const auto r = json::record<SeedAnswer>(
      "SeedAnswer", json::field("ok", &SeedAnswer::ok), json::field("path", &SeedAnswer::path),
      json::field("hash", &SeedAnswer::hash), json::field("bytes", &SeedAnswer::bytes),
      json::field("problems", &SeedAnswer::problems));
  return r;
}

// The duplicates are searched for before the file is read, so all three forms of the answer carry
// them along with `path`.
json::Object read_design(const std::filesystem::path& code_folder) {
  const std::vector<std::string> duplicates = find_duplicates(code_folder);
  json::Object out;
  auto file = repofs::read_file(code_folder, kDesignPath);
  if (!file) {
    out.set("exists", false);
    out.set("problems", json::Array{});
  } else if (file->binary || file->truncated || !file->content) {
    out.set("exists", true);
    out.set("problems",
            json::Array{json::to_value(mdx_check::problem(1, 1, "size", "the design file is not text or is too large to read"))});
  } else {
    // This replaces the whole object, so the remaining keys have to be set after it.
    out = summary(*file->content);
    out.set("exists", true);
    out.set("hash", file->hash.value_or(""));
  }
  out.set("path", kDesignPath);
  out.set("duplicates", texts(duplicates));
  return out;
}

std::variant<SeedAnswer, SeedRefusal> seed_design(const std::filesystem::path& code_folder,
                                                  const project::Project& project) {
  const std::string path(kDesignPath);
  // Anything at the path, a file, a folder or a link, stops the seed.
  struct stat st {};
  // `lstat` looks at the link itself, so a dangling link is also refused. This check runs before
  // the search, so a taken path is reported as "exists" even when duplicates are there too.
  if (::lstat((code_folder / path).c_str(), &st) == 0) {
    return SeedRefusal{409, json::Object{{"error", "exists"}, {"path", path},
                                         {"message", path + " exists already"}}};
  }
  const std::vector<std::string> duplicates = find_duplicates(code_folder);
  if (!duplicates.empty()) {
    // The list is sorted, so with "a/x.mdx" and "b/y.mdx" the message names "a/x.mdx"; the body
    // lists both.
    const std::string& first = duplicates.front();
    return SeedRefusal{
        409, json::Object{{"error", "duplicate"},
                          {"path", first},
                          {"duplicates", texts(duplicates)},
                          {"message", "this project already has a design file at " + first +
                                          "; a project has one, at docs/design/design.mdx. Move it there, or remove it."}}};
  }
  const std::string text = seed_text(project);
  // Created new (never over anything that appeared meanwhile), then filled.
  if (auto made = repofs::create_entry(code_folder, path, "file", true); !made)
    return refused(std::move(made.error().message));
  auto written = repofs::write_file_checked(code_folder, path, text, std::nullopt);
  if (!written) return refused(std::move(written.error().message));
  SeedAnswer a;
  a.path = path;
  // A successful checked write returns the hash of the file, which is passed on as it is.
  a.hash = std::move(*written);
  a.bytes = text.size();
  // Problems in the seeded text are reported in a successful answer; they do not undo the seed.
  a.problems = mdx_check::check_source(text, mdx_check::contract(), kDesignPath, {}).problems;
  return a;
}

}  // namespace rez::design_file

REZ_JSON_RECORD(rez::design_file::SeedAnswer);
