/*
 * Turns one session's transcript into a WorkDigest. A reader for each kind of program walks the
 * lines or entries in order and fills the digest through shared helpers, which bound its lists and
 * keep out duplicates. Claude and Codex files pass through one line reader that hands on JSON
 * objects, while Antigravity's prompts come from its history. The readers leave the prompt and the
 * last turn unscrubbed, so finish must run before the digest is used as evidence, as
 * read_session_evidence does.
 */
#include "seats/recorder/digest.hpp"

#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "seats/claude_sessions/antigravity.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::work_digest {

namespace {

// Keeps the order of first meeting. Once the list is full, newcomers are dropped and the earliest
// mentions stay; the limit also keeps the linear search short.
void add_once(std::vector<std::string>& set, std::string v) {
  if (set.size() >= kMaxMentions) return;
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(std::move(v));
}

// Node ids may contain dots and hyphens, so a match can swallow the end of a sentence: "task:abc."
// becomes "task:abc".
std::string strip_tail(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == '-')) s.pop_back();
  return s;
}

void scan(std::string_view text, const RE2& re, std::vector<std::string>& set) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, re, &m)) {
    std::string v = strip_tail(std::string(m.data(), m.size()));
    if (!v.empty()) add_once(set, std::move(v));
    // An empty match consumes nothing, so without this step the loop would find it again at the
    // same place forever.
    if (m.empty() && !in.empty()) in.remove_prefix(1);
  }
}

const std::string* str_at(const json::Value& v, std::string_view key) {
  const auto* o = v.get_object();
  const auto* m = o ? o->find(key) : nullptr;
  return m ? m->get_string() : nullptr;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* o = v.get_object();
  return o ? o->find(key) : nullptr;
}

// Takes the minimum and maximum rather than the first and last line, so lines out of time order
// still give the right span. A line without a readable time changes nothing.
void note_time(WorkDigest& d, const json::Value& line) {
  const auto* ts = str_at(line, "timestamp");
  if (!ts) return;
  auto ms = time::parse_rfc3339(*ts);
  if (!ms) return;
  if (!d.first_event || *ms < *d.first_event) d.first_event = *ms;
  if (!d.last_event || *ms > *d.last_event) d.last_event = *ms;
}

}  // namespace

// At most 400 distinct paths, trimmed, of 1 to 1,000 bytes without a NUL:
// a transcript that names endless paths does not grow the digest.
void add_file(WorkDigest& d, std::string_view path) {
  const std::string_view p = text::trim(path);
  if (p.empty() || p.size() > kMaxPathBytes || p.find('\0') != std::string_view::npos) return;
  if (d.files.size() >= kMaxFiles) return;
  if (std::find(d.files.begin(), d.files.end(), p) == d.files.end()) d.files.emplace_back(p);
}

// The first person's message only, its white space collapsed, at most
// 20,000 characters.
void set_first_prompt(WorkDigest& d, std::string_view prompt) {
  // A prompt that collapses to nothing leaves the field empty, so a later one can still fill it.
  if (d.first_prompt.empty())
    d.first_prompt = std::string(text::truncate_chars(claude_sessions::collapse_spaces(prompt), 20'000));
}

namespace {

// Other tools are counted in the digest but name no file.
bool edits_files(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

void add_files(WorkDigest& d, std::string_view patch) {
  for (auto& f : patch_files(patch)) add_file(d, f);
}

// Blank lines, broken JSON and values other than objects are passed over, so one half-written line
// does not end the reading.
void parsed_line(std::string_view raw, const std::function<void(const json::Value&)>& fn) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return;
  auto v = json::parse(t);
  if (v && v->is_object()) fn(*v);
}

// The last 2 MiB of a regular file, one line at a time through an 8 KiB
// buffer; a line the cut falls inside is left out. False when the file
// cannot be opened as a regular file.
bool each_tail_line(const std::string& path, std::uint64_t size, const std::function<void(const json::Value&)>& fn) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type is then checked on the
  // open descriptor, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The caller must pass a size above kTailBytes: the subtraction is unsigned, and the byte at
  // from - 1 is read next. A size of 3,000,000 gives 902,848.
  const std::uint64_t from = size - kTailBytes;
  // Whole lines only: unless the byte before the cut ends a line, the text
  // up to the first line feed belongs to a line begun earlier.
  char before = '\n';
  // `skip` runs to the end of a line that is not read: the cut one, or
  // one longer than a line may be.
  bool skip = ::pread(fd, &before, 1, static_cast<off_t>(from - 1)) == 1 && before != '\n';
  std::string line;
  char buf[8192];
  std::uint64_t left = kTailBytes;
  off_t at = static_cast<off_t>(from);
  // The window ends at the size measured earlier, so text appended meanwhile is not read. A read
  // error or an early end stops the loop, and the lines already handed on stand.
  while (left > 0) {
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::uint64_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // Checked before appending, so the held text stays within kMaxLine however long the line in
      // the file is.
      if (!skip && line.size() + piece.size() > transcript::kMaxLine) {
        skip = true;
        line.clear();
      }
      if (!skip) line.append(piece);
      // No line feed in this chunk: the piece waits in `line` for the next read to complete it.
      if (nl == std::string_view::npos) break;
      if (!skip) parsed_line(line, fn);
      skip = false;
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line feed; if it is only half written, the JSON parse drops it.
  if (!skip && !line.empty()) parsed_line(line, fn);
  ::close(fd);
  return true;
}

// Reads the transcript's lines, at most 256 MiB of them; with `tail`, only
// the last 2 MiB of a longer file.
bool each_line(const std::string& path, WorkDigest& d, const std::function<void(const json::Value&)>& fn,
               bool tail = false) {
  struct stat st {};
  // A failed stat counts as size 0 and goes on to the plain reader, whose own result then decides.
  const bool sized = ::stat(path.c_str(), &st) == 0;
  const auto size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (tail && sized && size > kTailBytes) {
    d.truncated = true;
    return each_tail_line(path, size, fn);
  }
  if (size > kMaxTranscript) d.truncated = true;
  std::uint64_t read = 0;
  return transcript::for_each_line(path, [&](std::string_view raw) {
    // The added byte stands for the line feed that `raw` lacks. The line that crosses the limit is
    // not handed on, and returning false ends the reading.
    read += raw.size() + 1;
    if (read > kMaxTranscript) return false;
    parsed_line(raw, fn);
    return true;
  });
}

}  // namespace

// Each marker ends in a space that trimming removes from a line without a path, so a bare "*** Add
// File:" yields nothing. A renamed file gives two paths: the old one from its Update line and the
// new one from its Move line.
std::vector<std::string> patch_files(std::string_view patch) {
  static constexpr std::string_view kMarkers[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                  "*** Move to: "};
  std::vector<std::string> out;
  std::string_view rest = patch;
  while (!rest.empty()) {
    const std::string_view line = text::trim(text::take_line(rest));
    for (std::string_view marker : kMarkers)
      if (line.starts_with(marker)) out.emplace_back(text::trim(line.substr(marker.size())));
  }
  return out;
}

void collect_texts(const json::Value& value, std::vector<std::string>& texts, int depth) {
  if (depth > kMaxTextDepth || texts.size() > kMaxTexts) return;
  if (const std::string* s = value.get_string()) {
    // Call arguments often carry JSON as text. With {"command":["x","patch"]} in a string at depth
    // 0, the object is at depth 1, the array at 2 and its texts at 3. Text that does not parse is
    // kept as it stands.
    if (!s->empty() && s->size() < kMaxEmbeddedJson && (s->front() == '{' || s->front() == '[')) {
      if (auto inner = json::parse(*s)) {
        collect_texts(*inner, texts, depth + 1);
        return;
      }
    }
    texts.push_back(*s);
  } else if (const auto* a = value.get_array()) {
    for (const auto& item : *a) collect_texts(item, texts, depth + 1);
  } else if (const auto* o = value.get_object()) {
    for (const auto& [key, member] : *o) collect_texts(member, texts, depth + 1);
  }
}

void collect_mentions(std::string_view text, WorkDigest& d) {
  // The patterns are static, so they are compiled once and shared by later calls.
  static const RE2 task_ref(R"(\b(\d{2}\.\d{2}-[A-Z]\d{1,3})\b)");
  // The closing word boundary refuses longer numbers: task_123456 matches, task_1234567 does not
  // match at all.
  static const RE2 item_id(R"(\b((?:task|story|epic)_\d{3,6})\b)");
  static const RE2 node_id(R"(\b((?:feature|artifact|prd|task|story|epic):[A-Za-z0-9_][A-Za-z0-9_.\-]{0,99}))");
  // The parameter `text` hides the namespace of that name, hence the full qualification.
  const std::string_view head = rez::text::prefix_bytes(text, 20'000);
  scan(head, task_ref, d.task_refs);
  scan(head, item_id, d.item_ids);
  scan(head, node_id, d.node_ids);
}

std::uint32_t tool_total(const WorkDigest& d) {
  // Counts calls, not distinct tools: three of Edit and two of Bash give 5.
  std::uint32_t n = 0;
  for (const auto& [k, v] : d.tools) n += v;
  return n;
}

void finish(WorkDigest& d) {
  // Scrubbing comes before cutting, since a secret split by the cut might no longer be recognized.
  // This is why the readers keep up to 20,000 characters, well above the final lengths.
  d.first_prompt = std::string(text::truncate_chars(work_record::redact_text(d.first_prompt), 4000));
  d.last_turn = std::string(text::truncate_chars(work_record::redact_text(d.last_turn), 2000));
}

// The digest is both passed to the line reader, which marks it as truncated, and filled by the
// callback. With `tail`, counts, tools and files cover only the part that was read.
WorkDigest from_claude(const claude_sessions::SessionSummary& s, bool tail) {
  WorkDigest d;
  each_line(s.file_path, d, [&](const json::Value& line) {
    note_time(d, line);
    const auto* type = str_at(line, "type");
    if (!type) return;
    if (*type == "user") {
      if (auto p = claude_sessions::user_prompt_text(line)) {
        ++d.prompts;
        set_first_prompt(d, *p);
        // Overwritten by each prompt and each non-blank assistant text, so what remains is the
        // last text of either side.
        d.last_turn = std::string(text::truncate_chars(*p, 20'000));
        collect_mentions(*p, d);
      }
      return;
    }
    if (*type != "assistant") return;
    // Counts assistant lines, including those that hold only tool calls.
    ++d.steps;
    const auto* msg = member(line, "message");
    const auto* content = msg ? member(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const auto& part : content->as_array()) {
      const auto* pt = str_at(part, "type");
      if (!pt) continue;
      if (*pt == "text") {
        if (const auto* t = str_at(part, "text"); t && !text::trim(*t).empty()) {
          d.last_turn = std::string(text::truncate_chars(*t, 20'000));
          collect_mentions(*t, d);
        }
      } else if (*pt == "tool_use") {
        const auto* name = str_at(part, "name");
        if (!name) continue;
        ++d.tools[*name];
        const auto* input = member(part, "input");
        if (input && edits_files(*name)) {
          // A notebook edit may give its path under another key, which is tried only when
          // file_path is absent.
          if (const auto* f = str_at(*input, "file_path"))
            add_file(d, *f);
          else if (const auto* nb = str_at(*input, "notebook_path"))
            add_file(d, *nb);
        }
      }
    }
  }, tail);
  return d;
}

WorkDigest from_codex(const std::string& path) {
  WorkDigest d;
  each_line(path, d, [&](const json::Value& line) {
    note_time(d, line);
    const auto* type = str_at(line, "type");
    const auto* payload = member(line, "payload");
    if (!type || !payload) return;
    const auto* pt = str_at(*payload, "type");
    if (!pt) return;
    if (*type == "event_msg") {
      const auto* m = str_at(*payload, "message");
      if (*pt == "user_message" && m && claude_sessions::is_person_text(*m)) {
        ++d.prompts;
        set_first_prompt(d, *m);
        d.last_turn = std::string(text::truncate_chars(*m, 20'000));
        collect_mentions(*m, d);
      } else if (*pt == "agent_message" && m) {
        ++d.steps;
        d.last_turn = std::string(text::truncate_chars(*m, 20'000));
        collect_mentions(*m, d);
      }
    } else if (*type == "response_item" && pt->size() >= 5 && pt->ends_with("_call")) {
      // A call without a name is counted under its payload type. Types such as
      // function_call_output do not end in "_call", so results are not counted as calls.
      const auto* name = str_at(*payload, "name");
      const std::string tool = name ? *name : *pt;
      ++d.tools[tool];
      // A patch may come as the call's text, or inside JSON carried in a
      // text of its arguments or its action.
      std::vector<std::string> texts;
      for (std::string_view key : {"arguments", "input", "action"})
        if (const auto* v = member(*payload, key)) collect_texts(*v, texts);
      // Texts of every tool are searched, not just those of a patch tool; one without patch
      // markers adds no file.
      for (const auto& t : texts) add_files(d, t);
    }
  });
  return d;
}

WorkDigest from_antigravity(const claude_sessions::SessionSummary& s) {
  WorkDigest d;
  d.note =
      "Antigravity keeps its conversation as protobuf, which is not read: only the prompts are known, not the "
      "replies, tool calls or files.";
  const auto h = antigravity_sessions::history_of(s);
  set_first_prompt(d, h.first_prompt);
  collect_mentions(h.first_prompt, d);
  // A first prompt that appears again among the entries adds no second mention, because the lists
  // keep each value once.
  for (const auto& [role, t] : h.entries) {
    collect_mentions(t, d);
    if (role == "user") d.last_turn = std::string(text::truncate_chars(claude_sessions::collapse_spaces(t), 20'000));
  }
  d.prompts = s.human_turns;
  return d;
}

WorkDigest read_session_evidence(const claude_sessions::SessionSummary& s) {
  WorkDigest d = s.agent == "codex"         ? from_codex(s.file_path)
                 : s.agent == "antigravity" ? from_antigravity(s)
                                            : from_claude(s, true);
  // Fills only an empty prompt, and must run before finish so that the listing's text is scrubbed
  // and cut too.
  if (s.first_prompt && s.agent != "codex" && s.agent != "antigravity") set_first_prompt(d, *s.first_prompt);
  d.cli = s.agent;
  finish(d);
  return d;
}

}  // namespace rez::work_digest
