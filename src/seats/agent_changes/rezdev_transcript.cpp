// rezdev transcript changes
//   {"path", "session", "folder"?, "fallbackMs"} on stdin; the agent change
//   records the transcript gives, each with its patch text as "patch".
#include <cstdio>

#include "seats/agent_changes/transcript.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

struct TranscriptInput {
  std::string path;
  std::string session;
  // May be left out of the input; the reader then gives an empty optional, which is passed on as
  // it is. The path and the session have no default and must be present.
  std::optional<std::string> folder;
  std::int64_t fallback_ms = 0;
  static const json::Record<TranscriptInput>& json_record() {
    using S = TranscriptInput;
    static const auto r = json::record<S>("TranscriptInput", json::field("path", &S::path),
                                          json::field("session", &S::session), json::field("folder", &S::folder),
                                          json::field("fallbackMs", &S::fallback_ms).defaulted());
    return r;
  }
};

// The arguments are those after the family word, so exactly one, "changes", is accepted. Standard
// input is read only once that check has passed.
int run_transcript(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev transcript changes (the input on stdin)";
  if (a.size() != 1 || a[0] != "changes") return rezdev::fail(usage);
  auto in = json::read<TranscriptInput>(rezdev::read_stdin());
  if (!in) return rezdev::fail("the input is not {path, session, folder?, fallbackMs}: " + in.error().text());
  json::Array out;
  for (const auto& c : rez::transcript::claude_changes(in->path, in->session, in->folder, in->fallback_ms)) {
    json::Value v = json::to_value(c);
    // The patch text is added by hand after the record's own fields; a change without text gets no
    // "patch" key rather than a null one.
    if (c.patch) v.as_object().push_back("patch", json::Value(*c.patch));
    out.push_back(std::move(v));
  }
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

// Constructed during static initialization with the handler's address; nothing else in the file
// refers to it.
const rezdev::Family family_transcript_changes("transcript", "changes", &run_transcript);

}  // namespace
