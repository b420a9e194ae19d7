/*
 * Carries out a publish against the builder over HTTP: it posts the bundle, sets the app's
 * visibility and fetches the published address until that serves an HTML page. builder_steps binds
 * this work into the callbacks that drive calls, and run_job runs drive and turns its outcome, a
 * thrown exception included, into finish or fail on the job. The upload and the visibility change
 * each ask for the sign-in token anew, while the verification fetches send none. Progress goes
 * into the registry the caller passes, under the job's id.
 */
#include "repo/publish/ship.hpp"

#include <cctype>
#include <exception>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "net/http/http.hpp"
#include "repo/builder/builder.hpp"
#include "service/daemon/http_client.hpp"
#include "service/site/site.hpp"

namespace rez::publish {

namespace {

constexpr std::chrono::seconds kUploadConnect{30}, kUploadWhole{180};
constexpr std::chrono::seconds kVisibilityLimit{30};
constexpr std::chrono::seconds kVerifyLimit{10};
// 4 MiB, or 4,194,304 bytes, for the builder's answers; the verification fetches use the much
// smaller kSniffBytes.
constexpr std::size_t kAnswerCap = 4u << 20;
constexpr std::size_t kSniffBytes = 1024;
// Ten redirects followed means up to eleven requests in one verification attempt.
constexpr int kRedirects = 10;

// "413 Payload Too Large"; a code without a registered phrase names none.
std::string status_words(long status) {
  // The range is checked before the cast, so a status such as 0 skips the lookup and reads "0
  // <unknown status code>".
  const std::string_view phrase =
      status > 0 && status < 1000 ? http::reason_phrase(static_cast<http::StatusCode>(status)) : std::string_view();
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// "/error/message" of a JSON body, else the body's clipped text.
std::string refusal_message(const std::string& body) {
  // Text that is not JSON, a missing pointer and a message that is not a string all fall through
  // to the clipped body, so a refusal is reported in some form either way.
  if (auto v = json::parse(body))
    if (const json::Value* m = builder::at_pointer(*v, "/error/message"); m && m->is_string()) return m->as_string();
  return clip_text(body);
}

std::optional<daemon::HttpClient> client(std::chrono::seconds connect, std::chrono::seconds whole, std::size_t cap) {
  return daemon::HttpClient::make(connect, whole, cap, daemon::TlsSettings{});
}

// A content type with bytes outside visible ASCII (tab aside) counts as none.
std::optional<std::string> plain_content_type(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  for (unsigned char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return type;
}

// Where a redirect leads: an absolute address as it stands, a path on the
// same origin; none for anything else.
std::optional<std::string> redirect_target(std::string_view from, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  if (!location.starts_with("/")) return std::nullopt;
  const std::size_t scheme = from.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t path = from.find('/', scheme + 3);
  return std::string(from.substr(0, path)) + std::string(location);
}

// One verification fetch: none when the address serves a page, else the
// reason it does not.
std::optional<std::string> fetch_page(const daemon::HttpClient& http, std::string url) {
  for (int hop = 0;; ++hop) {
    daemon::HttpExchange x;
    x.url = url;
    auto got = http.send(x);
    if (!got) return "no answer (" + got.error().text + ")";
    const long s = got->status;
    // Past the last permitted hop a redirect is no longer followed and falls to the status check
    // below, which reports it as, say, "HTTP 302". This is what bounds the loop.
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && hop < kRedirects) {
      for (const auto& [name, value] : got->headers)
        if (name == "location")
          if (auto next = redirect_target(url, text::trim(value))) {
            // x.url still holds the address just fetched, so comparing it with url afterwards
            // tells whether there is somewhere new to go.
            url = std::move(*next);
            break;
          }
      // A redirect without a usable location, or one back to the same address, leaves url
      // unchanged and is reported by its status instead of being fetched again.
      if (url != x.url) continue;
    }
    // Stricter than the builder calls, which take any 2xx: here a 204 is a failure too.
    if (s != 200) return "HTTP " + std::to_string(s);
    if (!looks_like_html(plain_content_type(got->content_type), std::string_view(got->body).substr(0, kSniffBytes)))
      return "HTTP 200 (not HTML)";
    return std::nullopt;
  }
}

// Success is judged by the status alone; the answer's body is read only to explain a refusal.
Status set_visibility(std::string_view base, std::string_view app, std::string_view visibility) {
  auto token = require_sign_in();
  if (!token) return std::unexpected(std::move(token.error()));
  auto http = client(kVisibilityLimit, kVisibilityLimit, kAnswerCap);
  if (!http) return fail("the HTTP client cannot be set up");
  daemon::HttpExchange x;
  x.method = "PUT";
  x.url = std::string(base) + "/api/apps/" + std::string(app) + "/visibility";
  x.headers = {{"authorization", "Bearer " + *token}, {"content-type", "application/json"}};
  x.body = json::write(json::Value(json::Object{{"visibility", json::Value(std::string(visibility))}}));
  auto got = http->send(x);
  if (!got) return fail("PUT visibility: " + got.error().text);
  if (got->status < 200 || got->status > 299)
    return fail("HTTP " + status_words(got->status) + ": " + refusal_message(got->body));
  return {};
}

}  // namespace

// The registry is built on the first call, safely even if threads race for it, and is shared by
// the whole process.
PublishJobs& jobs() {
  static PublishJobs registry;
  return registry;
}

// Two layers are peeled off: the outer result fails when the identity cannot be read, and the
// inner optional is empty when nobody is signed in. Only the second gives the sign-in sentence.
Result<std::string> require_sign_in() {
  auto who = builder::identity();
  if (!who) return std::unexpected(std::move(who.error()));
  if (!*who) return fail(std::string(kSignInToPublish));
  return std::move(**who);
}

// Sign-in and the base address are checked before the body is built, so either failure returns
// without a request being made.
Result<PublishedApp> send_bundle(std::string_view base, const std::optional<std::string>& app, std::string_view title,
                                 const PublishBundle& bundle) {
  auto token = require_sign_in();
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto checked = site::check_setting_address("REZ_BUILDER_URL", base); !checked)
    return fail(checked.error().message);
  json::Object body;
  // appId is sent only for a republish, and a title that is blank after trimming is left out, not
  // sent empty.
  if (app) body.push_back("appId", *app);
  if (const std::string_view t = text::trim(title); !t.empty()) body.push_back("title", std::string(t));
  body.push_back("bundle", bundle_json(bundle));
  body.push_back("wranglerJson", bundle.wrangler_json);
  auto http = client(kUploadConnect, kUploadWhole, kAnswerCap);
  if (!http) return fail("the HTTP client cannot be set up");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = std::string(base) + "/api/apps/publish-bundle";
  x.headers = {{"authorization", "Bearer " + *token}, {"content-type", "application/json"}};
  x.body = json::write(json::Value(std::move(body)));
  auto got = http->send(x);
  if (!got) return fail("POST /api/apps/publish-bundle: " + got.error().text);
  if (got->status < 200 || got->status > 299)
    return fail("the builder refused the bundle: HTTP " + status_words(got->status) + ": " +
                refusal_message(got->body));
  auto answer = json::parse(got->body);
  // A 2xx status is not enough: the answer must also parse, because the app's details are read
  // from it.
  if (!answer)
    return fail("the publish-bundle response is not JSON (HTTP " + status_words(got->status) +
                "): " + answer.error().text());
  return read_publish_response(*answer);
}

// post_deploy_steps chooses the steps and their order from the visibility. The first failure ends
// the run, with what earlier steps recorded kept in the job.
Status apply_visibility_and_verify(PublishJobs& registry, std::string_view job, std::string_view base,
                                   std::string_view app, std::string_view visibility, std::string_view url,
                                   const Pause& pause) {
  for (const Step step : post_deploy_steps(visibility)) {
    if (step == Step::ApplyVisibility) {
      if (auto set = set_visibility(base, app, visibility); !set)
        return fail("the app deployed but could not be made public: " + set.error().message);
      // Recorded only once the builder has accepted the change, so the job does not show a
      // visibility that was refused.
      registry.set_visibility(job, visibility);
      registry.append_line(job, "visibility: " + std::string(visibility));
    } else if (step == Step::SkipVerify) {
      registry.append_line(job, "verify: skipped \u2014 a private app's URL is owner-gated");
    } else {
      auto http = client(kVerifyLimit, kVerifyLimit, kSniffBytes);
      if (!http) return fail("the HTTP client cannot be set up");
      const daemon::HttpClient head = http->keeping_head();
      // The loop has no limit of its own: it ends when a fetch succeeds or when
      // verify_retry_message marks the attempt as the last. Attempts count from 1.
      for (unsigned attempt = 1;; ++attempt) {
        const std::optional<std::string> why = fetch_page(head, std::string(url));
        if (!why) break;
        auto [last, message] = verify_retry_message(attempt, *why);
        // The last message is returned, not logged here; run_job passes it to fail, which writes
        // it to the log once.
        if (last) return fail(std::move(message));
        registry.append_line(job, message);
        // A caller may supply its own way of waiting; an empty pause falls back to a real sleep
        // that blocks this thread.
        if (pause) pause(kVerifyPause);
        else clock::sleep_for(kVerifyPause);
      }
      // Reached only through the break above. The SkipVerify branch does not come here, so a
      // skipped check leaves verified false.
      registry.mark_verified(job);
      registry.append_line(job, "verify: the URL serves");
    }
  }
  return {};
}

// The folder is moved into the callable, which therefore needs nothing from its maker. The bundle
// is built when the callable runs, not now.
std::function<Result<PublishBundle>()> package_folder(std::filesystem::path folder) {
  return [folder = std::move(folder)] { return build_dir_bundle(folder); };
}

// The registry is captured by reference and must outlive the returned steps; the strings and the
// pause are owned by them. base is copied into both callables because upload and verify each need
// it. job must be the same id that is later given to drive, or the verification lines land
// elsewhere.
PublishSteps builder_steps(PublishJobs& registry, std::string job, std::string base, std::string visibility,
                           std::function<Result<PublishBundle>()> package, Pause pause) {
  PublishSteps steps;
  steps.package = std::move(package);
  steps.upload = [base](const PublishBundle& bundle, const std::optional<std::string>& app) {
    return send_bundle(base, app, "", bundle);
  };
  steps.verify = [&registry, job = std::move(job), base, visibility = std::move(visibility),
                  pause = std::move(pause)](const std::string& app, const std::string& url) {
    return apply_visibility_and_verify(registry, job, base, app, visibility, url, pause);
  };
  return steps;
}

std::optional<PublishJob> run_job(PublishJobs& registry, std::string_view job,
                                  const std::optional<std::string>& earlier_app, const PublishSteps& steps) {
  // Starts as a failure, so an outcome that was never set cannot be taken for a published address.
  Result<std::string> out = fail("the publish driver crashed: it ended without an outcome");
  // Nothing thrown by a step may escape here. A job left without an end would go on counting as
  // running, and start would keep answering it instead of making a new one for that project.
  try {
    out = drive(registry, job, earlier_app, steps);
  } catch (const std::exception& e) {
    out = fail(std::string("the publish driver crashed: ") + e.what());
  } catch (...) {
    out = fail("the publish driver crashed: an unknown failure");
  }
  if (out) registry.finish(job, *out);
  else registry.fail(job, out.error().message);
  // Gives the job as it stands after its end, or none if the registry does not hold this id.
  return registry.get(job);
}

}  // namespace rez::publish
