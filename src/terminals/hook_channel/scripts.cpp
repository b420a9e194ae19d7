// The two hook scripts the service writes into the hooks folder at every
// start. Both forward one event to the control plane and print its answer,
// or a safe default when it does not answer; both always exit 0.
#include "terminals/hook_channel/store.hpp"

namespace rez::hooks {

// The Node script takes its whole input first, even when REZ_SIDECALL makes the answer "{}", then
// reads endpoint.json from its own folder, so it must stay beside that file. A missing file, a
// zero port or an empty token goes to fallback without a request. An answer is passed on only with
// a 2xx status and a leading "{"; a timeout ends in fallback too. A Stop event may wait 285000 ms,
// the others 3000 ms. emit exits from the write callback, so the line is out before the process
// ends.
std::string_view mjs_script_text() {
  // In the raw string C++ leaves backslashes alone: '\\t' in isEvent reaches JavaScript as
  // written, which makes it \t for RegExp. fallback denies only when the access is read-only, the
  // event is PreToolUse and WRITE_TOOL matches. The closing quote belongs to the match for
  // built-in tools, so "Bash" is denied while "BashOutput" gets "{}"; after mcp__ a listed name
  // may stand anywhere, as in "mcp__x__rez_git_log". The shell script repeats this list and the
  // deny text, so change both together.
  static constexpr std::string_view text = R"JS(// REZ hook for Claude Code: forwards one hook event to the REZ control
// plane and prints its answer, or a safe default when it does not answer.
// Written by the service at every start; edits are lost.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const env = (name) => process.env[name] ?? "";
const DENY = JSON.stringify({
  hookSpecificOutput: {
    hookEventName: "PreToolUse",
    permissionDecision: "deny",
    permissionDecisionReason:
      "REZ read-only-stop: REZ did not answer, and this seat is read-only, so shell and write tools are refused until REZ answers again. Read and search still work.",
  },
});
const WRITE_TOOL =
  /"tool_name"[ \t\r\n]*:[ \t\r\n]*"(?:(?:Bash|Edit|Write|MultiEdit|NotebookEdit)"|mcp__[^"]*(?:rez_git|rez_repo_write|rez_file_manage|rez_mkdir|rez_upload_file|rez_worktree))/;

const isEvent = (payload, name) =>
  new RegExp('"hook_event_name"[ \\t\\r\\n]*:[ \\t\\r\\n]*"' + name + '"').test(payload);

function emit(line) {
  process.stdout.write(line + "\n", () => process.exit(0));
}

function fallback(payload) {
  if (env("REZ_GUARD_ACCESS") === "read-only" && isEvent(payload, "PreToolUse") && WRITE_TOOL.test(payload)) {
    emit(DENY);
  } else {
    emit("{}");
  }
}

function readInput() {
  try {
    return readFileSync(0, "utf8");
  } catch {
    return "";
  }
}

async function main() {
  const payload = readInput();
  if (env("REZ_SIDECALL") !== "") return emit("{}");
  if (payload.trim() === "") return emit("{}");
  let port = 0;
  let token = "";
  try {
    const here = dirname(fileURLToPath(import.meta.url));
    const endpoint = JSON.parse(readFileSync(join(here, "endpoint.json"), "utf8"));
    port = Number(endpoint.port);
    token = typeof endpoint.token === "string" ? endpoint.token : "";
  } catch {
    return fallback(payload);
  }
  if (!port || !token) return fallback(payload);
  const limit = isEvent(payload, "Stop") ? 285000 : 3000;
  try {
    const res = await fetch(`http://127.0.0.1:${port}/api/hooks/claude`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        "X-REZ-Hook-Token": token,
        "X-REZ-Seat-Token": env("REZ_API_TOKEN"),
        "X-REZ-Tab": env("REZ_TAB_ID"),
        "X-REZ-Terminal": env("REZ_TERMINAL_ID"),
        "X-REZ-Seat": env("REZ_AGENT"),
        "X-REZ-Access": env("REZ_GUARD_ACCESS"),
        "X-REZ-Orch": env("REZ_ORCH_ID"),
        "X-REZ-Orch-Node": env("REZ_ORCH_NODE"),
        "X-REZ-Dispatch": env("REZ_DISPATCH_ID"),
      },
      body: payload,
      signal: AbortSignal.timeout(limit),
    });
    if (!res.ok) return fallback(payload);
    const body = (await res.text()).replace(/\n+$/, "");
    if (!body.startsWith("{")) return fallback(payload);
    return emit(body);
  } catch {
    return fallback(payload);
  }
}

main().catch(() => emit("{}"));
)JS";
  // The view stays valid after the return because it points into a string literal, which lives as
  // long as the process.
  return text;
}

// The shell script makes the same decisions with grep, sed and curl. fallback ends the script
// itself, so it has to be called in the main shell: inside $(...) its exit would leave only the
// subshell, which is why "|| fallback" follows the closing parenthesis of the curl call. --fail
// turns an HTTP error status into a failing exit code and so into fallback.
std::string_view sh_script_text() {
  // "#!" must be the first two bytes of the file, so the text starts right after the opening
  // delimiter. sed takes the digits after "port", so "port": 8123 gives 8123. curl reads the
  // payload from standard input, which leaves descriptor 3 for the headers; one_line drops CR and
  // LF so that a value cannot break into a second header. The limit is in seconds here, 285 or 3.
  static constexpr std::string_view text = R"SH(#!/bin/sh
# REZ hook for Claude Code: forwards one hook event to the REZ control plane
# and prints its answer, or a safe default when it does not answer.
# Written by the service at every start; edits are lost.

if [ -n "${REZ_SIDECALL:-}" ]; then
  cat >/dev/null 2>&1
  printf '{}\n'
  exit 0
fi

payload=$(cat)

is_event() {
  printf '%s' "$payload" | grep -Eq "\"hook_event_name\"[[:space:]]*:[[:space:]]*\"$1\""
}

is_write_tool() {
  printf '%s' "$payload" | grep -Eq '"tool_name"[[:space:]]*:[[:space:]]*"((Bash|Edit|Write|MultiEdit|NotebookEdit)"|mcp__[^"]*(rez_git|rez_repo_write|rez_file_manage|rez_mkdir|rez_upload_file|rez_worktree))'
}

fallback() {
  if [ "${REZ_GUARD_ACCESS:-}" = "read-only" ] && is_event PreToolUse && is_write_tool; then
    printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"REZ read-only-stop: REZ did not answer, and this seat is read-only, so shell and write tools are refused until REZ answers again. Read and search still work."}}'
  else
    printf '{}\n'
  fi
  exit 0
}

# A header value on one line.
one_line() {
  printf '%s' "$1" | tr -d '\r\n'
}

if [ -z "$payload" ]; then
  printf '{}\n'
  exit 0
fi

endpoint="$(dirname "$0")/endpoint.json"
[ -r "$endpoint" ] || fallback
endpoint_text=$(cat "$endpoint" 2>/dev/null) || fallback
port=$(printf '%s\n' "$endpoint_text" | sed -n 's/.*"port"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' | head -n 1)
token=$(printf '%s\n' "$endpoint_text" | sed -n 's/.*"token"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' | head -n 1)
[ -n "$port" ] && [ -n "$token" ] || fallback
command -v curl >/dev/null 2>&1 || fallback

limit=3
if is_event Stop; then limit=285; fi

# The headers go through a descriptor, never the command line, so no other
# process can read the tokens there.
answer=$(printf '%s' "$payload" | curl --fail --silent --max-time "$limit" -H @/dev/fd/3 --data-binary @- \
  "http://127.0.0.1:$port/api/hooks/claude" 3<<HEADERS
Content-Type: application/json
X-REZ-Hook-Token: $token
X-REZ-Seat-Token: $(one_line "${REZ_API_TOKEN:-}")
X-REZ-Tab: $(one_line "${REZ_TAB_ID:-}")
X-REZ-Terminal: $(one_line "${REZ_TERMINAL_ID:-}")
X-REZ-Seat: $(one_line "${REZ_AGENT:-}")
X-REZ-Access: $(one_line "${REZ_GUARD_ACCESS:-}")
X-REZ-Orch: $(one_line "${REZ_ORCH_ID:-}")
X-REZ-Orch-Node: $(one_line "${REZ_ORCH_NODE:-}")
X-REZ-Dispatch: $(one_line "${REZ_DISPATCH_ID:-}")
HEADERS
) || fallback

case "$answer" in
  "{"*) printf '%s\n' "$answer" ;;
  *) fallback ;;
esac
exit 0
)SH";
  return text;
}

}  // namespace rez::hooks
