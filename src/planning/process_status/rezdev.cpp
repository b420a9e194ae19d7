// rezdev process read
//   read: a process document on stdin, as it is read and written back (its
//         checks in id order, a gate of "off" read as hidden, what is left
//         out left out), or the reader's sentence; then the first problem
//         the document would be refused with on saving, as "problem".
#include <cstdio>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/process_status/process.hpp"
#include "v2/project_records/records.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_process(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "read") return rezdev::fail("usage: rezdev process read (a process document on stdin)");
  auto spec = json::read<rez::project::ProcessSpec>(rezdev::read_stdin());
  if (!spec) return rezdev::fail(spec.error().message);
  json::Object out{{"process", json::to_value(*spec)}};
  if (auto ok = rez::process_status::validate(*spec); !ok) out.set("problem", ok.error().message);
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  std::fflush(stdout);
  return 0;
}

const rezdev::Family family_process("process", "read", &run_process);

}  // namespace
