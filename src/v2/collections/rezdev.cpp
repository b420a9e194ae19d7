// rezdev family of the record collections: records list ROOT PROJECT COLLECTION.
#include <cstdio>

#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"

namespace {

// The project id is checked before the store is opened, while the collection id is left to
// list_records, which refuses a bad one. Success prints one JSON array on a line.
int run_records(const rezdev::Args& a) {
  if (a.size() != 4 || a[0] != "list") return rezdev::fail("usage: rezdev records list ROOT PROJECT COLLECTION");
  if (auto ok = rez::project::validate_id(a[2]); !ok) return rezdev::fail(ok.error().message);
  auto h = rez::store::projects::open_store(a[1], a[2]);
  if (!h) return rezdev::fail(h.error());
  auto doc = rez::collections::list_records(**h, a[3]);
  if (!doc) return rezdev::fail(doc.error());
  rez::json::Array out;
  // to_json leaves out front-matter keys the record format does not know; to_whole_json would
  // carry them.
  for (const auto& r : doc->records) out.push_back(r.to_json());
  std::printf("%s\n", rez::json::write(rez::json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family records_family("records", "list ROOT PROJECT COLLECTION", &run_records);

}  // namespace
