// rezdev sync target: this machine's sync targets and the folder target.
//   target add ROOT                  (a TargetInput on stdin) → the stored target
//   target lease FOLDER PROJECT      takes the project's lease on a sync folder for 300 s and keeps it
//   target blob put FOLDER NAME      (bytes on stdin) → {"present": whether it was there}
//   target sync|clone ROOT TID PROJECT   one turn of ROOT/PROJECT with the target; the project brought in
// --device D names this machine (default: the projects root's machine database).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "store/machine/machine.hpp"
#include "sync/folder/folder.hpp"
#include "sync/targets/targets.hpp"

namespace rez::sync::targets {
int rezdev_turn(const rezdev::Args& args);  // rezdev_sync.cpp
}

namespace {

namespace json = rez::json;
namespace sync = rez::sync;
namespace targets = rez::sync::targets;
namespace machine = rez::store::machine;

// The words without "--device D"; the device when given.
rezdev::Args take_device(const rezdev::Args& a, std::optional<std::string>& device) {
  rezdev::Args rest;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--device" && i + 1 < a.size()) {
      device = a[++i];
      continue;
    }
    rest.push_back(a[i]);
  }
  return rest;
}

int print_targets(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// Reads stdin through a file descriptor, piece by piece.
class StdinSource : public sync::ByteSource {
 public:
  rez::Result<std::size_t, std::string> read(std::span<char> into) override {
    for (;;) {
      const ssize_t n = ::read(0, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  }
};

int run_target(const rezdev::Args& args) {
  if (!args.empty() && (args[0] == "sync" || args[0] == "clone")) return targets::rezdev_turn(args);
  std::optional<std::string> device;
  const rezdev::Args a = take_device(args, device);
  if (a.size() == 2 && a[0] == "add") {
    auto db = machine::open_at_root(a[1]);
    if (!db) return rezdev::fail(rez::store::store_db::error_display(db.error()));
    if (!device) {
      auto d = machine::device_id(**db);
      if (!d) return rezdev::fail(rez::store::store_db::error_display(d.error()));
      device = *d;
    }
    auto input = json::read<targets::TargetInput>(rezdev::read_stdin());
    if (!input) return rezdev::fail(input.error().text());
    auto added = targets::add_target(**db, *device, *input);
    if (!added) return rezdev::fail(added.error());
    return print_targets(json::to_value(*added));
  }
  if (a.size() == 3 && a[0] == "lease") {
    if (!device) return rezdev::fail("give --device: the lease names the machine that holds it");
    auto f = sync::folder::open(a[1], "rezdev", *device);
    if (!f) return rezdev::fail(f.error().message);
    auto lease = f->take_lease(a[2], std::chrono::seconds(300));
    if (!lease) return rezdev::fail(lease.error().message);
    (*lease)->keep();  // held until it expires, after this program has ended
    std::ifstream in(f->root() / "locks" / (a[2] + ".lock") / "lease.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto held = json::parse(text.str());
    json::Object o;
    o.push_back("held", true);
    o.push_back("lease", held ? std::move(*held) : json::Value(nullptr));
    return print_targets(json::Value(std::move(o)));
  }
  if (a.size() == 4 && a[0] == "blob" && a[1] == "put") {
    auto f = sync::folder::open(a[2], "rezdev", device.value_or("rezdev"));
    if (!f) return rezdev::fail(f.error().message);
    StdinSource in;
    auto present = f->put_blob(a[3], in);
    if (!present) return rezdev::fail(present.error().message);
    json::Object o;
    o.push_back("present", *present);
    return print_targets(json::Value(std::move(o)));
  }
  return rezdev::fail("usage: rezdev sync target add ROOT | sync|clone ROOT TID PROJECT | lease FOLDER PROJECT | blob put FOLDER NAME [--device D]");
}

// ssh check ROOT TID: the git target's place as the person would add it.
int run_ssh(const rezdev::Args& args) {
  std::optional<std::string> device;
  const rezdev::Args a = take_device(args, device);
  if (a.size() != 3 || a[0] != "check") return rezdev::fail("usage: rezdev sync ssh check ROOT TID");
  auto db = machine::open_at_root(a[1]);
  if (!db) return rezdev::fail(rez::store::store_db::error_display(db.error()));
  auto t = targets::find_target(**db, a[2]);
  if (!t) return rezdev::fail("no target " + a[2]);
  if (!device) {
    auto d = machine::device_id(**db);
    if (!d) return rezdev::fail(rez::store::store_db::error_display(d.error()));
    device = *d;
  }
  return print_targets(targets::test_target(*t, *device));
}

}  // namespace

static rezdev::Family ssh_family("sync ssh", "check ROOT TID", &run_ssh);
static rezdev::Family target_family("sync target", "add ROOT | sync|clone ROOT TID PROJECT | lease FOLDER PROJECT | blob put FOLDER NAME",
                                    &run_target);
