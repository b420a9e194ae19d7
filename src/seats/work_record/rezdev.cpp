// rezdev workrecord ...: the work-record file form on its own.
//   workrecord parse        a record file on stdin: the record as the routes show it whole
//   workrecord render       a record file on stdin, read and written back as the writer writes it
//   workrecord safe-name T  the file-safe form of T
#include <cstdio>

#include "seats/work_record/work_record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace wr = rez::work_record;

int run_workrecord(const rezdev::Args& a) {
  const char* usage = "workrecord parse|render|safe-name TEXT";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "safe-name" && a.size() == 2) {
    std::printf("%s\n", rez::json::write(rez::json::Value(wr::safe_name(a[1]))).c_str());
    return 0;
  }
  if ((a[0] == "parse" || a[0] == "render") && a.size() == 1) {
    auto r = wr::parse(rezdev::read_stdin());
    if (!r) return rezdev::fail(r.error().message);
    if (a[0] == "parse")
      std::printf("%s\n", rez::json::write(wr::to_json(*r, true)).c_str());
    else
      std::fputs(wr::render(*r).c_str(), stdout);
    return 0;
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family workrecord_family("workrecord", "parse|render|safe-name TEXT", &run_workrecord);
