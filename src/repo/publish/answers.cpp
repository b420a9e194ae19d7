/*
 * Interprets what comes back after a publish: the builder's answer, the steps that follow, whether
 * a served page is HTML and what to say after a failed check. The functions work on their
 * arguments alone and keep no state between calls. A refusal is looked for before the required
 * fields, so a rejected publish is reported with its reason and not as an incomplete answer.
 */
#include <cctype>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "repo/publish/bundle.hpp"

namespace rez::publish {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // `std::tolower` is undefined for negative values, which a plain char above 0x7F may be, hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null when either level is absent or the outer values are not objects, so callers test one
// pointer.
const json::Value* at(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* first = v.is_object() ? v.find(a) : nullptr;
  return first && first->is_object() ? first->find(b) : nullptr;
}

}  // namespace

Result<PublishedApp> read_publish_response(const json::Value& answer) {
  // Only a boolean false is a refusal. A missing "success" or the string "false" falls through to
  // the field checks.
  if (const json::Value* ok = answer.is_object() ? answer.find("success") : nullptr;
      ok && ok->is_bool() && !ok->as_bool()) {
    const json::Value* why = at(answer, "error", "message");
    return fail("the builder refused the bundle: " +
                (why && why->is_string() ? why->as_string() : std::string("no reason given")));
  }
  PublishedApp app;
  const std::pair<const char*, std::string*> wanted[] = {
      {"appId", &app.app_id}, {"deploymentId", &app.deployment_id}, {"url", &app.url}};
  for (const auto& [key, into] : wanted) {
    const json::Value* v = at(answer, "data", key);
    if (!v || !v->is_string() || v->as_string().empty())
      return fail("the publish-bundle response is missing appId/deploymentId/url: " + clip_text(json::write(answer)));
    *into = v->as_string();
  }
  return app;
}

std::vector<Step> post_deploy_steps(std::string_view visibility) {
  if (visibility == "private") return {Step::ApplyVisibility, Step::SkipVerify};
  return {Step::ApplyVisibility, Step::Verify};
}

bool looks_like_html(const std::optional<std::string>& content_type, std::string_view body) {
  // Another content type does not settle the matter; the body is still examined.
  if (content_type && lower_ascii(*content_type).find("text/html") != std::string::npos) return true;
  const std::string head = lower_ascii(body.substr(0, 1024));
  return head.find("<!doctype") != std::string::npos || head.find("<html") != std::string::npos;
}

std::pair<bool, std::string> verify_retry_message(unsigned attempt, std::string_view last) {
  // With 9 attempts, attempt 8 still retries and attempt 9 is the last.
  if (attempt > kVerifyAttempts - 1)
    return {true, "deployed but the URL never served (last: " + std::string(last) +
                      ") \u2014 the builder may have lost the deployment record"};
  return {false, "verify: " + std::string(last) + ", retrying"};
}

std::string clip_text(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  std::size_t at = 0, chars = 0;
  while (at < s.size() && chars < kClipChars) {
    const auto d = text::decode_step(s.substr(at));
    // Counts characters, not bytes; a step of length zero still advances one byte, so the loop
    // ends.
    at += d.len ? d.len : 1;
    ++chars;
  }
  // A text of exactly 300 characters ends here uncut, without an ellipsis.
  if (at >= s.size()) return std::string(s);
  return std::string(s.substr(0, at)) + "\u2026";
}

}  // namespace rez::publish
