#include "seats/recorder/digest.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "seats/claude_sessions/antigravity.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::work_digest {

namespace {

void add_once(std::vector<std::string>& set, std::string v) {
  if (set.size() >= kMaxMentions) return;
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(std::move(v));
}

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

void note_time(WorkDigest& d, const json::Value& line) {
  const auto* ts = str_at(line, "timestamp");
  if (!ts) return;
  auto ms = time::parse_rfc3339(*ts);
  if (!ms) return;
  if (!d.first_event || *ms < *d.first_event) d.first_event = *ms;
  if (!d.last_event || *ms > *d.last_event) d.last_event = *ms;
}

void add_file(WorkDigest& d, const std::string& path) {
  if (path.empty()) return;
  if (std::find(d.files.begin(), d.files.end(), path) == d.files.end()) d.files.push_back(path);
}

bool edits_files(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// The paths a patch (apply_patch's text) adds, updates or deletes.
void patch_files(WorkDigest& d, std::string_view patch) {
  for (std::string_view marker : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
    std::size_t at = 0;
    while ((at = patch.find(marker, at)) != std::string_view::npos) {
      at += marker.size();
      const auto end = patch.find('\n', at);
      add_file(d, std::string(text::trim(patch.substr(at, end - at))));
    }
  }
}

// Reads the transcript's lines, at most 256 MiB of them.
bool each_line(const std::string& path, WorkDigest& d, const std::function<void(const json::Value&)>& fn) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxTranscript) d.truncated = true;
  std::uint64_t read = 0;
  return transcript::for_each_line(path, [&](std::string_view raw) {
    read += raw.size() + 1;
    if (read > kMaxTranscript) return false;
    const std::string_view t = text::trim(raw);
    if (t.empty()) return true;
    auto v = json::parse(t);
    if (v && v->is_object()) fn(*v);
    return true;
  });
}

}  // namespace

void collect_mentions(std::string_view text, WorkDigest& d) {
  static const RE2 task_ref(R"(\b(\d{2}\.\d{2}-[A-Z]\d{1,3})\b)");
  static const RE2 item_id(R"(\b((?:task|story|epic)_\d{3,6})\b)");
  static const RE2 node_id(R"(\b((?:feature|artifact|prd|task|story|epic):[A-Za-z0-9_][A-Za-z0-9_.\-]{0,99}))");
  const std::string_view head = rez::text::prefix_bytes(text, 20'000);
  scan(head, task_ref, d.task_refs);
  scan(head, item_id, d.item_ids);
  scan(head, node_id, d.node_ids);
}

std::uint32_t tool_total(const WorkDigest& d) {
  std::uint32_t n = 0;
  for (const auto& [k, v] : d.tools) n += v;
  return n;
}

void finish(WorkDigest& d) {
  d.first_prompt = std::string(text::truncate_chars(work_record::redact_text(d.first_prompt), 4000));
  d.last_turn = std::string(text::truncate_chars(work_record::redact_text(d.last_turn), 2000));
}

WorkDigest from_claude(const claude_sessions::SessionSummary& s) {
  WorkDigest d;
  each_line(s.file_path, d, [&](const json::Value& line) {
    note_time(d, line);
    const auto* type = str_at(line, "type");
    if (!type) return;
    if (*type == "user") {
      if (auto p = claude_sessions::user_prompt_text(line)) {
        ++d.prompts;
        if (d.first_prompt.empty()) d.first_prompt = std::string(text::truncate_chars(*p, 20'000));
        d.last_turn = std::string(text::truncate_chars(*p, 20'000));
        collect_mentions(*p, d);
      }
      return;
    }
    if (*type != "assistant") return;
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
          if (const auto* f = str_at(*input, "file_path"))
            add_file(d, *f);
          else if (const auto* nb = str_at(*input, "notebook_path"))
            add_file(d, *nb);
        }
      }
    }
  });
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
        if (d.first_prompt.empty()) d.first_prompt = std::string(text::truncate_chars(*m, 20'000));
        d.last_turn = std::string(text::truncate_chars(*m, 20'000));
        collect_mentions(*m, d);
      } else if (*pt == "agent_message" && m) {
        ++d.steps;
        d.last_turn = std::string(text::truncate_chars(*m, 20'000));
        collect_mentions(*m, d);
      }
    } else if (*type == "response_item" && pt->size() >= 5 && pt->ends_with("_call")) {
      const auto* name = str_at(*payload, "name");
      const std::string tool = name ? *name : *pt;
      ++d.tools[tool];
      if (tool == "apply_patch") {
        if (const auto* input = str_at(*payload, "input")) patch_files(d, *input);
        if (const auto* args = str_at(*payload, "arguments")) {
          auto a = json::parse(*args);
          if (a) {
            if (const auto* inp = str_at(*a, "input")) patch_files(d, *inp);
          } else {
            patch_files(d, *args);
          }
        }
      }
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
  d.first_prompt = std::string(text::truncate_chars(claude_sessions::collapse_spaces(h.first_prompt), 20'000));
  collect_mentions(h.first_prompt, d);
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
                                            : from_claude(s);
  d.cli = s.agent;
  finish(d);
  return d;
}

}  // namespace rez::work_digest
