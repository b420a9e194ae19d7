// rez-merge: the merge driver git runs for record and JSON files.
#include <string>
#include <vector>

#include "sync/merge/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return rez::merge_tool::run(std::move(args));
}
