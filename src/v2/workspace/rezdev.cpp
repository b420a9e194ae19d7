// rezdev family of the split workspace document: v2 workspace write ROOT
// (the document on stdin), v2 workspace read ROOT, v2 workspace has ROOT.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "v2/workspace/workspace.hpp"

namespace {

namespace json = rez::json;

// Each verb's result leaves through here as one line of JSON with exit code 0, so `has` prints
// true or false.
int print_workspace(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// Takes exactly a verb and a root, as in `has /p`; any other count or verb gets the usage failure
// before the disk or standard input is touched.
int run_workspace_workspace(const rezdev::Args& a) {
  if (a.size() != 2) return rezdev::fail("usage: rezdev v2 workspace write|read|has ROOT");
  const std::filesystem::path root = a[1];
  if (a[0] == "has") return print_workspace(json::Value(rez::v2::has_workspace_layout(root)));
  if (a[0] == "read") {
    auto doc = rez::v2::read_workspace_layout(root);
    if (!doc) return rezdev::fail(doc.error());
    // Nothing stored is a success printed as null, which keeps it apart from a refusal.
    return print_workspace(*doc ? json::Value(std::move(**doc)) : json::Value());
  }
  if (a[0] == "write") {
    auto doc = json::parse(rezdev::read_stdin());
    if (!doc) return rezdev::fail("the input is not JSON");
    // Input such as [1] parses and is refused here, with the write's own sentence passed on.
    if (auto ok = rez::workspace_v2::write(root, *doc); !ok) return rezdev::fail(ok.error());
    return print_workspace(json::Value(true));
  }
  return rezdev::fail("usage: rezdev v2 workspace write|read|has ROOT");
}

const rezdev::Family workspace_family("v2 workspace", "write|read|has ROOT", &run_workspace_workspace);

}  // namespace
