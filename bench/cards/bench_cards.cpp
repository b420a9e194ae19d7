// The interactive cards and the decision log beside their floors, in one
// run on a plain project:
//  - showing a card on a collection of 49 open and 200 settled cards
//    (about 5 MB) beside loading, parsing, writing and renaming that
//    document (aim: at most 1.5x); the floor's write is as durable as the
//    store's own: unless REZ_STORE_FSYNC is "0" the file is flushed before
//    its rename and its folder after, as every store write does;
//  - an answer waking its wait while 200 waits sit on other cards, beside
//    the same with no other waits (aim: at most 2x);
//  - a three-term search over 5,000 decisions beside loading that `adr`
//    collection (aim: at most 2x).
// Exits 1 when an aim is missed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/decisions/decisions.hpp"
#include "planning/interactive_cards/store.hpp"
#include "project/collections/load.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace ic = rez::interactive_cards;
namespace json = rez::json;

namespace {

using rez::bench::Paired;
using rez::bench::paired;
using rez::bench::read_file;
using rez::bench::seconds;
using rez::bench::write_file;

// Whether the store flushes what it writes (REZ_STORE_FSYNC other than "0").
bool store_flushes() {
  const char* v = std::getenv("REZ_STORE_FSYNC");
  return !(v && std::string_view(v) == "0");
}

// The text written whole: a temporary file beside the target, flushed when
// the store flushes, renamed over it, and the folder flushed after.
void write_whole(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (store_flushes()) (void)::fsync(fd);
  ::close(fd);
  fs::rename(tmp, p);
  if (store_flushes())
    if (const int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
}

json::Value card_record(int n, bool open) {
  ic::CardData c;
  char id[16];
  std::snprintf(id, sizeof id, "ic_%03d", n);
  c.id = id;
  c.kind = "code";
  c.props = json::Value(json::Object{{"code", std::string(20'000, static_cast<char>('a' + n % 26))}});
  c.status = open ? "open" : "closed";
  c.closed_by = open ? std::nullopt : std::optional<std::string>("human");
  c.asked_by.actor = "cli";
  c.asked_by.agent = "a" + std::to_string(n);
  c.expires_at = "2099-01-01T00:00:00Z";
  c.created_at = "2026-01-01T00:00:00Z";
  char updated[40];
  std::snprintf(updated, sizeof updated, "2026-01-01T00:%02d:%02d.000000Z", (n / 60) % 60, n % 60);
  c.updated_at = updated;
  return json::Value(json::Object{{"id", c.id},
                                  {"title", "code"},
                                  {"fields", json::to_value(c)},
                                  {"origin", "authored"},
                                  {"createdAt", c.created_at},
                                  {"updatedAt", c.updated_at}});
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-cards-" + std::to_string(::getpid()));
  fs::create_directories(root);
  write_file(root / "p" / "project.json", R"({"meta":{"id":"p","title":"P"}})");
  rez::bench::Aims aims;

  // ---- a show on a 5 MB collection
  json::Array records;
  for (int i = 1; i <= 249; ++i) records.push_back(card_record(i, i > 200));
  const std::string doc = json::write_pretty(json::Value(
      json::Object{{"next", json::Value(249ULL)}, {"records", json::Value(std::move(records))}}));
  const fs::path cards_file = root / "p" / "records" / "interactive_cards.json";
  auto reset = [&] { write_file(cards_file, doc); };
  bool shown_ok = true;
  const Paired showing = paired(
      9,
      [&] {
        auto v = json::parse(read_file(cards_file));
        write_whole(cards_file, json::write_pretty(*v));
      },
      [&] {
        ic::ShowInput in;
        in.kind = "markdown";
        in.props = json::Value(json::Object{{"text", "one more"}});
        in.asked_by.actor = "cli";
        shown_ok = shown_ok && ic::show_card(root, "p", in).has_value();
      },
      reset);
  aims.holds("the show on a full collection succeeded", shown_ok);

  // ---- answer to wake, with and without 200 waits on other cards
  write_file(cards_file, R"({"next":0,"records":[]})");
  auto wake_time = [&](int others) {
    std::vector<std::unique_ptr<ic::Subscription>> idle;
    for (int i = 0; i < others; ++i)
      idle.push_back(std::make_unique<ic::Subscription>(ic::change_key(root, "p", "other_" + std::to_string(i)), [] {}));
    std::vector<double> t;
    for (int i = 0; i < 15; ++i) {
      ic::ShowInput in;
      in.kind = "confirm";
      in.props = json::Value(json::Object{{"prompt", "Go " + std::to_string(others) + "-" + std::to_string(i) + "?"}});
      in.asked_by.actor = "cli";
      auto shown = ic::show_card(root, "p", in);
      if (!shown) return -1.0;
      std::mutex mu;
      std::condition_variable cv;
      bool woke = false;
      ic::Subscription mine(ic::change_key(root, "p", shown->card.id), [&] {
        std::lock_guard lk(mu);
        woke = true;
        cv.notify_all();
      });
      t.push_back(seconds([&] {
        (void)ic::answer_card(root, "p", shown->card.id, {json::Value(json::Object{{"confirmed", true}}), "human", "panel"});
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return woke; });
      }));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  const double wake_alone = wake_time(0);
  const double wake_crowded = wake_time(200);
  aims.holds("every answer woke its wait", wake_alone > 0 && wake_crowded > 0);

  // ---- a three-term search over 5,000 decisions
  json::Array adrs;
  const char* words[] = {"postgres", "sqlite", "queue", "cache", "auth", "search", "index", "deploy"};
  for (int i = 1; i <= 5000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "adr_%03d", i);
    adrs.emplace_back(json::Object{
        {"id", id},
        {"title", std::string("Use ") + words[i % 8] + " for " + words[(i / 8) % 8]},
        {"fields", json::Value(json::Object{{"status", i % 3 ? "accepted" : "proposed"},
                                            {"decision", std::string("We pick ") + words[(i * 3) % 8] +
                                                             " because it keeps the " + words[(i * 5) % 8] +
                                                             " simple and the team knows it well."},
                                            {"context", "A choice was needed for the service's storage and reads."},
                                            {"decidedBy", "ann"},
                                            {"decidedAt", "2026-01-02"}})},
        {"origin", "authored"},
        {"createdAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-01T00:00:00.000000Z"}});
  }
  write_file(root / "p" / "records" / "adr.json",
             json::write_pretty(json::Value(json::Object{{"next", json::Value(5000ULL)}, {"records", json::Value(std::move(adrs))}})));
  std::size_t hits = 0;
  const Paired searching = paired(
      9, [&] { (void)rez::collections::load_records(root, "p", "adr"); },
      [&] {
        rez::decisions::Filter f;
        f.q = "postgres cache deploy";
        auto found = rez::decisions::search(root, {"p"}, f);
        hits = found ? found->total : 0;
      });
  aims.holds("the search found decisions", hits > 0);

  std::printf("{\"showS\":%.6f,\"showFloorS\":%.6f,\"showRatio\":%.3f,\"wakeAloneS\":%.6f,\"wakeCrowdedS\":%.6f,"
              "\"wakeRatio\":%.3f,\"searchS\":%.6f,\"loadS\":%.6f,\"searchRatio\":%.3f,\"hits\":%zu}\n",
              showing.b, showing.a, showing.ratio, wake_alone, wake_crowded, wake_crowded / wake_alone, searching.b,
              searching.a, searching.ratio, hits);
  aims.at_most("show / load, parse, write and rename", showing.ratio, 1.5);
  aims.at_most("answer to wake with 200 other waits / with none", wake_crowded / wake_alone, 2.0);
  aims.at_most("three-term search / loading the adr collection", searching.ratio, 2.0);
  fs::remove_all(root);
  return aims.exit_code();
}
