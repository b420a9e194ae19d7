// Two figures of the podcast and narration routes, each beside a floor in
// the same run: the audio guide of a 200-step project (its project.json
// parsed and narrated, long form) against parsing the document alone (aim:
// at most 3x), and a 30 MiB WAV served in 2 MiB ranges, as a player seeks
// through it, against dd reading it in 2 MiB blocks (aim: at most 1.5x).
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/narration/narration.hpp"
#include "control/api/files.hpp"
#include "net/http/http.hpp"
#include "proc/launch/spawn.hpp"
#include "v2/project_records/records.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

std::string guide_text(int steps) {
  std::string s = R"({"meta":{"id":"big","title":"Big","domain":"electronics/arduino","difficulty":"medium"},"steps":[)";
  for (int i = 0; i < steps; ++i) {
    if (i) s += ",";
    const std::string n = std::to_string(i);
    s += R"({"id":"s)" + n + R"(","title":"Step number )" + n + R"(","blocks":[)"
         R"({"id":"t)" + n + R"(","type":"text","text":"Use a 10k\u03a9 resistor \u2192 pin 13 **now** [docs](http://x)\n\nThen the 100\u00b5F cap."},)"
         R"({"id":"a)" + n + R"(","type":"task","text":"Push the LED into row )" + n + R"("},)"
         R"({"id":"b)" + n + R"(","type":"task","text":"Check the `GND` wire","detail":"It is black"},)"
         R"({"id":"c)" + n + R"(","type":"callout","variant":"warn","title":"Heat","text":"The iron is hot \u2014 mind it"},)"
         R"({"id":"d)" + n + R"(","type":"table","headers":["From","To"],"rows":[["D13","LED"],["LED","GND"]]},)"
         R"({"id":"k)" + n + R"(","type":"check","text":"the LED lights","verify":"photo"}]})";
  }
  return s + "]}";
}

}  // namespace

int main() {
  rez::bench::Aims aims;

  // The guide.
  const std::string doc = guide_text(200);
  std::size_t segments = 0;
  // Ten of each a round, so that one round is long enough to time.
  const auto g = rez::bench::paired(
      21,
      [&] {
        for (int k = 0; k < 10; ++k) (void)rez::project::read_project(doc);
      },
      [&] {
        for (int k = 0; k < 10; ++k) {
          auto p = rez::project::read_project(doc);
          segments = p ? rez::narration::build_guide(*p, {}, true).segments.size() : 0;
        }
      });
  std::printf("audio guide of 200 steps (%zu segments): %.5f s; parsing its project.json: %.5f s; ratio %.2f (aim <= 3)\n",
              segments, g.b / 10, g.a / 10, g.ratio);
  aims.at_most("audio guide / parsing the document", g.ratio, 3.0);
  aims.holds("the guide holds every step", segments > 200 * 6);

  // The audio.
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-voice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "pod.wav";
  constexpr std::uint64_t kSize = 30ull << 20, kRange = 2ull << 20;
  {
    std::ofstream f(wav, std::ios::binary);
    std::string chunk(1 << 20, '\x11');
    for (std::uint64_t i = 0; i < kSize / chunk.size(); ++i) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  std::uint64_t served = 0;
  const auto a = rez::bench::paired(
      9,
      [&] {
        rez::launch::Command dd("dd", {"if=" + wav.string(), "of=/dev/null", "bs=2M"});
        (void)rez::launch::run(dd);
      },
      [&] {
        served = 0;
        for (std::uint64_t at = 0; at < kSize; at += kRange) {
          rez::http::Headers h;
          h.add("range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + kRange - 1));
          const auto r = rez::api::serve_byte_range(wav, "audio/wav", h, "missing");
          served += r.body.size();
        }
      });
  std::printf("30 MiB served in 2 MiB ranges (%llu bytes): %.4f s; dd bs=2M reading it: %.4f s; ratio %.2f (aim <= 1.5)\n",
              static_cast<unsigned long long>(served), a.b, a.a, a.ratio);
  aims.at_most("ranged audio / dd", a.ratio, 1.5);
  aims.holds("every byte was served", served == kSize);
  fs::remove_all(dir);
  return aims.exit_code();
}
