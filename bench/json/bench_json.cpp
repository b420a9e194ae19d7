// Throughput of the system's JSON parser and writer beside Boost.JSON on the
// same ~1 MB document, reported as MB/s and as ratios (ours / Boost's). The
// record figures read the document straight into typed records (and write
// them back) beside Boost.JSON's parse and serialise of the same text.
#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

#include "aim.hpp"

namespace {

namespace json = rez::json;

// Builds one large JSON array in memory and times reading and writing it, as generic values and as
// typed records, each against Boost.JSON. Nested and Item map the keys that make_document writes,
// so a key changed there must change here too. main prepares the parsed values and records once,
// hands pairs of lambdas to seconds_per_run, and turns the fastest times into rates and ratios.
// The lambdas add their result sizes to one sum that is printed at the end, so the work has a
// visible result.
struct Nested {
  double x = 0;
  std::optional<double> y;
  std::vector<std::int64_t> z;
  static const json::Record<Nested>& json_record() {
    static const auto r = json::record<Nested>("Nested", json::field("x", &Nested::x), json::field("y", &Nested::y),
                                               json::field("z", &Nested::z).defaulted());
    return r;
  }
};

// The fields cover strings, an unsigned integer, doubles, a boolean, a list and a nested record,
// so typed reading goes through each of these kinds for every element.
struct Item {
  std::string id;
  std::uint64_t index = 0;
  double score = 0;
  double negative = 0;  // the document holds -0
  bool active = false;
  std::string note;
  std::vector<std::string> tags;
  Nested nested;
  static const json::Record<Item>& json_record() {
    // Built on the first call and then shared, so the timed runs do not pay for describing the
    // type again.
    static const auto r = json::record<Item>(
        "Item", json::field("id", &Item::id), json::field("index", &Item::index), json::field("score", &Item::score),
        json::field("negative", &Item::negative), json::field("active", &Item::active),
        json::field("note", &Item::note).defaulted(), json::field("tags", &Item::tags).defaulted(),
        json::field("nested", &Item::nested));
    return r;
  }
};

// The size is tested before each item, so the text ends past 1,000,000 bytes by less than one item
// and the closing bracket.
std::string make_document() {
  std::string s = "[";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    if (i) s += ',';
    // std::to_string writes doubles with six decimals, so item 1 has the score 0.370000. The minus
    // sign is put before i * 13, which gives -0 for item 0 and -13 for item 1. The note mixes
    // escapes with a two-byte UTF-8 character, so its string cannot be taken over byte for byte.
    s += "{\"id\":\"item-" + std::to_string(i) + "\",\"index\":" + std::to_string(i) +
         ",\"score\":" + std::to_string(i * 0.37) + ",\"negative\":-" + std::to_string(i * 13) +
         ",\"active\":" + (i % 2 ? "true" : "false") +
         ",\"note\":\"line one\\nline \\\"two\\\" caf\xC3\xA9\",\"tags\":[\"a\",\"bb\",\"ccc\"],"
         "\"nested\":{\"x\":1.5e-7,\"y\":null,\"z\":[1,2,3,4,5]}}";
  }
  s += "]";
  return s;
}

// Seconds per run of ours and of the floor, measured in turns (one run of
// each, again and again) so a busy machine weighs on both alike; each side
// keeps its fastest run.
template <class A, class B>
std::pair<double, double> seconds_per_run(A&& ours, B&& floor) {
  using clock = std::chrono::steady_clock;
  auto once = [](auto& f) {
    auto start = clock::now();
    f();
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  // These two runs are not counted; they fill caches and do one-time setup such as the static
  // record descriptions.
  once(ours);  // warm up
  once(floor);
  double best_ours = 1e9, best_floor = 1e9, total = 0;
  // Goes on until there have been 31 turns and 3 seconds of measured time. At 20 ms a turn, 31
  // turns are only 0.62 s, so it runs about 150; at 200 ms a turn it stops after 31.
  for (int turn = 0; turn < 31 || total < 3.0; ++turn) {
    const double a = once(ours), b = once(floor);
    best_ours = std::min(best_ours, a);
    best_floor = std::min(best_floor, b);
    total += a + b;
  }
  return {best_ours, best_floor};
}

}  // namespace

int main() {
  const std::string doc = make_document();
  // Megabytes of 1,000,000 bytes. The write rates use this input size too, not the length of the
  // text written.
  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::size_t sink = 0;

  // Parsed ahead of the timers, because these values are the input of the write measurements.
  rez::json::Value ours = *rez::json::parse(doc);
  boost::json::value theirs = boost::json::parse(doc);
  const std::vector<Item> items = *json::read<std::vector<Item>>(doc);

  // The parsed tree is a temporary, so each timed run includes freeing it, on both sides.
  auto [ours_parse, boost_parse] = seconds_per_run([&] { sink += rez::json::parse(doc)->as_array().size(); },
                                                   [&] { sink += boost::json::parse(doc).as_array().size(); });
  auto [ours_write, boost_write] = seconds_per_run([&] { sink += rez::json::write(ours).size(); },
                                                   [&] { sink += boost::json::serialize(theirs).size(); });
  // Boost's parse is measured again here, so the record figure is compared with runs taken in the
  // same turns.
  auto [record_read, boost_parse_again] =
      seconds_per_run([&] { sink += json::read<std::vector<Item>>(doc)->size(); },
                      [&] { sink += boost::json::parse(doc).as_array().size(); });
  auto [record_write, boost_write_again] = seconds_per_run([&] { sink += json::to_json(items).size(); },
                                                           [&] { sink += boost::json::serialize(theirs).size(); });

  // Times are divided as Boost's over ours, so above 1 means ours is faster: 4 ms against 2 ms
  // gives 2.0.
  const double parse_ratio = boost_parse / ours_parse, write_ratio = boost_write / ours_write;
  const double record_read_ratio = boost_parse_again / record_read;
  const double record_write_ratio = boost_write_again / record_write;
  std::printf(
      "{\"bytes\":%zu,\"parse_mb_s\":%.1f,\"boost_parse_mb_s\":%.1f,\"parse_ratio\":%.3f,"
      "\"write_mb_s\":%.1f,\"boost_write_mb_s\":%.1f,\"write_ratio\":%.3f,"
      "\"record_read_mb_s\":%.1f,\"record_read_ratio\":%.3f,\"record_write_mb_s\":%.1f,"
      "\"record_write_ratio\":%.3f,\"sink\":%zu}\n",
      doc.size(), mb / ours_parse, mb / boost_parse, parse_ratio, mb / ours_write, mb / boost_write, write_ratio,
      mb / record_read, record_read_ratio, mb / record_write, record_write_ratio, sink);
  rez::bench::Aims aims;
  aims.at_least("parse_ratio", parse_ratio, 1.0);
  aims.at_least("write_ratio", write_ratio, 1.0);
  // Reading into records must beat Boost's parse clearly: against 6 ms it may take at most 5 ms.
  aims.at_least("record_read_ratio", record_read_ratio, 1.2);
  // Writing records may be slower than Boost, up to 1.25 times its time, since 1 / 1.25 is 0.8.
  aims.at_least("record_write_ratio", record_write_ratio, 0.8);
  return aims.exit_code();
}

