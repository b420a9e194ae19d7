/*
 * Builds the Markdown text that tells a worker its name, its coordinator, its folder and the tools
 * it reports through. The text comes only from the Worker record: nothing is read from disk and
 * nothing is escaped, so names and paths go between the backticks as they stand.
 */
#include "seats/mail_store/where.hpp"

namespace rez::agent_mail {

std::string address_text(const Worker& w) {
  const std::string& c = w.coordinator;
  std::string folder;
  // The worktree decides which folder is named: with one set, `cwd` is not mentioned at all. The
  // branch is optional inside that case, so a worktree without a branch just loses the
  // parenthesis.
  if (w.worktree) {
    folder = "Your working directory is a git worktree of your own, `" + *w.worktree + "`";
    if (w.branch) folder += " (branch `" + *w.branch + "`)";
    folder += ". Nothing you change there reaches the main checkout until `" + c +
              "` merges it, so commit your work on that branch.";
  } else {
    folder = "Your working directory is `" + w.cwd + "`.";
  }
  std::string out;
  out += "You are worker `" + w.name + "`, started by `" + c + "`. " + folder + "\n";
  out += "\n";
  out += "`" + c +
         "` cannot see this terminal, so a result or a question left only here never reaches it. Report through the "
         "REZ tools instead:\n";
  out += "- `rez_agent_done` once, when you finish: an outcome (`succeeded` or `failed`), a summary of about three "
         "sentences (what you did, what you found, what is left) and the files you changed.\n";
  out += "- `rez_agent_ask` for a question you cannot settle yourself. It waits until `" + c +
         "` answers with `rez_agent_reply`. Use it instead of AskUserQuestion, which only this terminal can answer. "
         "If it comes back `pending`, call it again with `resume` set to the message id.\n";
  out += "\n";
  out += "The tools know who you are from your environment; if one answers that it cannot tell, pass `worker: \"" +
         w.name + "\"`.\n";
  out += "\n";
  out += "After `rez_agent_done`, stop and wait. Do not poll or start unrelated work; if `" + c +
         "` has more for you it will send it here.\n";
  return out;
}

// Only the heading is added here, so both forms share one body.
std::string where_you_are(const Worker& w) { return "# Where you are\n\n" + address_text(w); }

}  // namespace rez::agent_mail
