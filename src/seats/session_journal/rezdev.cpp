// rezdev journal read DIR: the journal folder as the restore reads it,
// {"groups", "refused": [{file, reason, index}], "archived"} (unreadable
// files are archived as the restore would).
// rezdev journal stem PROJECT [WORKTREE]: {"stem"}, the checkout's file stem.
#include <cstdio>
#include <string>

#include "seats/session_journal/files.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace sj = rez::session_journal;
namespace json = rez::json;

int run_journal(const rezdev::Args& a) {
  const char* usage = "usage: rezdev journal read DIR | rezdev journal stem PROJECT [WORKTREE]";
  json::Object out;
  if (a.size() == 2 && a[0] == "read") {
    auto r = sj::read_all(a[1]);
    json::Array groups, refused, archived;
    for (const auto& g : r.groups) groups.push_back(json::to_value(g));
    for (const auto& e : r.refused)
      refused.push_back(json::Value(json::Object{{"file", e.file}, {"reason", e.reason}, {"index", e.index}}));
    for (const auto& p : r.archived) archived.push_back(json::Value(p.string()));
    out.push_back("groups", std::move(groups));
    out.push_back("refused", std::move(refused));
    out.push_back("archived", std::move(archived));
  } else if ((a.size() == 2 || a.size() == 3) && a[0] == "stem") {
    std::optional<std::string> worktree;
    if (a.size() == 3) worktree = a[2];
    out.push_back("stem", sj::file_stem(a[1], worktree));
  } else {
    return rezdev::fail(usage);
  }
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family journal_family("journal", "read DIR | stem PROJECT [WORKTREE]", &run_journal);
