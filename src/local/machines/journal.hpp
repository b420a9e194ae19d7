#pragma once
// The machines journal of the agent gate: one JSON line per decision the
// gate made on a request to a machine route, so the machines' history also
// shows what agents were allowed, asked about, approved or refused.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::machines {

// Appends the whole line to the file with one write (its folder made 0700,
// the file 0600 when new); the error text otherwise, empty when written.
std::string append_journal_line(const std::filesystem::path& file, const std::string& line);

// "mch_" and 12 lowercase hexadecimal digits.
bool is_machine_id(std::string_view id);

// machines/gate-journal.jsonl beside the agent grants, in the per-user
// configuration folder ("rez-platform" under XDG_CONFIG_HOME, else
// ~/.config); the folder 0700, the file 0600.
std::filesystem::path gate_journal_path();

// Appends {"at", "agent", "decision", "action", "route", "machine",
// "command"} for a path under /api/machines (nothing for any other):
// route is "{method} {path}", machine the id after "/api/machines/" when it
// is one (else null), command the body's "command" text (else null). A
// journal that cannot be written costs one warning (source "machines").
void journal_gate_decision(std::string_view agent, std::string_view decision, std::string_view action,
                           std::string_view method, std::string_view path, const json::Value* body);

}  // namespace rez::machines
