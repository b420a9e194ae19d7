// The MDX check beside a Markdown floor, in the same run:
//  - check_source of a generated 1.5 MiB CommonMark + GFM document
//    (headings, lists, task lists, tables, code, links, emphasis; no
//    components), the file read first, against `cmark-gfm -e table -e
//    strikethrough -e autolink -e tasklist` reading, parsing and rendering
//    the same file to HTML as a child process (aim: at most 4x);
//  - a document of 5,000 nested block quotes against a flat one of the
//    same size, many one-level quotes (aim: at most 2x).
// cmark-gfm is the Debian package of scripts/setup; without it the first
// figure is a failed condition, not a skipped one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "aim.hpp"
#include "rounds.hpp"
#include "ui/mdx_check/check.hpp"
#include "mdx_check/document.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mdx = rez::mdx_check;

// cmark-gfm turning the file into HTML, its output thrown away; false when
// it cannot be run or fails.
bool run_cmark(const fs::path& cmark, const fs::path& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string prog = cmark.string(), path = file.string();
  std::vector<std::string> args = {prog, "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path find_cmark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "cmark-gfm";
    if (fs::exists(p)) return p;
  }
  return {};
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-mdx-" + std::to_string(::getpid()));
  const fs::path file = dir / "guide.mdx";
  const std::string doc = rez::bench::generated_mdx_document(1572864);
  rez::bench::write_file(file, doc);
  const mdx::MdxContract& contract = mdx::contract();

  // The document is what it claims: the check finds nothing in it.
  const mdx::CheckReport clean = mdx::check_source(doc, contract, std::nullopt, {});
  aims.holds("the generated document passes the check", clean.problems.empty());
  if (!clean.problems.empty())
    std::fprintf(stderr, "  first problem: %llu:%llu %s %s\n", static_cast<unsigned long long>(clean.problems[0].line),
                 static_cast<unsigned long long>(clean.problems[0].col), clean.problems[0].rule.c_str(),
                 clean.problems[0].message.c_str());

  const fs::path cmark = find_cmark();
  if (aims.holds("cmark-gfm is installed (scripts/setup)", !cmark.empty()) &&
      aims.holds("cmark-gfm converts the document", run_cmark(cmark, file))) {
    std::size_t sink = 0;
    const auto t = rez::bench::turns(
        9, [&] { run_cmark(cmark, file); },
        [&] {
          const std::string text = rez::bench::read_file(file);
          sink += mdx::check_source(text, contract, std::nullopt, {}).problems.size();
        });
    std::printf("check of %.2f MiB: median %.1f ms against cmark-gfm to HTML %.1f ms: %.2fx (best %.2fx) [aim 4]\n",
                static_cast<double>(doc.size()) / 1048576.0, t.code_median(), t.floor_median(), t.ratio(),
                t.best_ratio());
    aims.at_most("check of 1.5 MiB against cmark-gfm", t.ratio(), 4.0);
    if (sink) std::printf("(%zu problems)\n", sink);
  }

  // 5,000 nested quotes on one line, and the same bytes as flat quotes.
  std::string nested(10000, ' ');
  for (std::size_t i = 0; i < nested.size(); i += 2) nested[i] = '>';
  nested += "x\n";
  std::string flat;
  while (flat.size() + 5 <= nested.size()) flat += "> q\n\n";
  flat.resize(nested.size(), '\n');
  constexpr int kBatch = 40;
  std::size_t seen = 0;
  const auto q = rez::bench::turns(
      9,
      [&] {
        for (int i = 0; i < kBatch; ++i) seen += mdx::check_source(flat, contract, std::nullopt, {}).problems.size();
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) seen += mdx::check_source(nested, contract, std::nullopt, {}).problems.size();
      });
  std::printf("5,000 nested quotes (%zu bytes): median %.3f ms a check against a flat document %.3f ms: %.2fx "
              "(best %.2fx) [aim 2]\n",
              nested.size(), q.code_median() / kBatch, q.floor_median() / kBatch, q.ratio(), q.best_ratio());
  aims.at_most("5,000 nested quotes against a flat document", q.ratio(), 2.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
