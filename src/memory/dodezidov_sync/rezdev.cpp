// rezdev dodezidov html-to-text            (HTML on stdin): the plain text the
//                                           content sync keeps of an artifact.
// rezdev dodezidov session-docs ROOT PROJECT: the documents the sessions
//                                           source gives the project (no
//                                           engine, no database), as JSON.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "rezdev/rezdev.hpp"

namespace {

constexpr const char* kUsageDodezidov =
    "usage: rezdev dodezidov html-to-text (HTML on stdin) | rezdev dodezidov session-docs ROOT PROJECT";

int session_docs(const std::string& root, const std::string& project) {
  rez::json::Array docs;
  for (const auto& i : rez::dodezidov_sync::collect_source(root, project, "sessions")) {
    rez::json::Array tags;
    for (const auto& t : i.tags) tags.emplace_back(t);
    rez::json::Object d{{"id", i.document_id}, {"body", i.content}, {"summary", i.context}, {"tags", std::move(tags)},
                        {"detail", std::string(i.extraction_mode)}};
    if (i.occurred_at) d.push_back("at", *i.occurred_at);
    docs.emplace_back(std::move(d));
  }
  const std::string out = rez::json::write_pretty(rez::json::Value(std::move(docs)));
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
  return 0;
}

int run_dodezidov(const rezdev::Args& a) {
  if (a.size() == 3 && a[0] == "session-docs") return session_docs(a[1], a[2]);
  if (a.size() != 1 || a[0] != "html-to-text") return rezdev::fail(kUsageDodezidov);
  const std::string text = rez::dodezidov_sync::html_to_text(rezdev::read_stdin());
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return 0;
}

const rezdev::Family family_dodezidov("dodezidov", "html-to-text | session-docs ROOT PROJECT", &run_dodezidov);

}  // namespace
