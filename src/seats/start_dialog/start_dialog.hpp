#pragma once
// The agent programs' own first-run and safety questions, recognised from a
// terminal's screen: which question it is, whether the system should have
// answered it (and why it did not), and what the caller is told instead of
// the task being typed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::start_dialog {

enum class Program : std::uint8_t { Claude = 0, Codex = 1, Agy = 2 };
std::string_view program_name(Program p);
// "claude", "codex", "agy" from a program path (its last part, lower-cased,
// without ".exe" or ".cmd"); none for any other program.
std::optional<Program> code_program_kind(std::string_view program);

// What the start prepared: the settings keys it put on the command line,
// its notes, and the trust and key outcomes (0, 1 answered; 2 no file;
// 3 could not change it; larger: no answer made).
struct SessionStartRecord {
  std::vector<std::string> settings;
  std::vector<std::string> notes;
  std::uint8_t trust = 255;
  std::uint8_t api_key = 255;
};

struct Recognised {
  std::string message;
  json::Value dialog;  // {id, program, title, answeredBy, why, where}
};

// The first known question on the screen, or none.
std::optional<Recognised> recognise(Program program, std::string_view screen, const SessionStartRecord& record,
                                    bool in_project_folder, std::string_view agent);

// The one-line report of an answer that carries a "dialog", at most 480
// characters.
std::optional<std::string> stopped_text(const json::Value& answer);

}  // namespace rez::start_dialog
