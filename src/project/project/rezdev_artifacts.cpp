// rezdev project artifact write|read|remove ROOT ID PATH
//   write: the content on stdin; prints {"location"}. read: prints
//   {"content"}. remove: prints {"removed": PATH}.
// rezdev project resolve-inside ROOT ID PATH
//   prints {"path"}: the file's path under the project folder.
#include <cstdio>

#include "base/json/write.hpp"
#include "project/project_store/artifacts.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int print_artifacts(std::string_view key, std::string value) {
  rez::json::Object o;
  o.push_back(std::string(key), std::move(value));
  std::printf("%s\n", rez::json::write(rez::json::Value(std::move(o))).c_str());
  return 0;
}

int run_artifact(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev project artifact write|read|remove ROOT ID PATH";
  if (args.size() != 4) return rezdev::fail(usage);
  const std::string& root = args[1];
  const std::string& id = args[2];
  const std::string& path = args[3];
  if (args[0] == "write") {
    auto r = rez::project::write_artifact(root, id, path, rezdev::read_stdin());
    return r ? print_artifacts("location", *r) : rezdev::fail(r.error().message);
  }
  if (args[0] == "read") {
    auto r = rez::project::read_artifact(root, id, path);
    return r ? print_artifacts("content", *r) : rezdev::fail(r.error().message);
  }
  if (args[0] == "remove") {
    auto r = rez::project::remove_artifact(root, id, path);
    return r ? print_artifacts("removed", path) : rezdev::fail(r.error().message);
  }
  return rezdev::fail(usage);
}

int run_resolve_inside(const rezdev::Args& args) {
  if (args.size() != 3) return rezdev::fail("usage: rezdev project resolve-inside ROOT ID PATH");
  auto r = rez::project::resolve_inside(args[0], args[1], args[2]);
  return r ? print_artifacts("path", r->string()) : rezdev::fail(r.error().message);
}

const rezdev::Family artifact("project artifact", "write|read|remove ROOT ID PATH", &run_artifact);
const rezdev::Family resolve("project resolve-inside", "ROOT ID PATH", &run_resolve_inside);

}  // namespace
