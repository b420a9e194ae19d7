/*
 * Answers a conversion request in a fixed order: a file that must stay Markdown is refused first,
 * then a slot is taken, then the text is converted while the slot is held. Each way to fail has
 * its own status: 422 for the path or the text, 503 when no slot is given, 500 when the conversion
 * stopped.
 */
#include "ui/mdx_convert/routes.hpp"

#include <string>

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/slots.hpp"
#include "ui/mdx_convert/convert.hpp"

namespace rez::mdx_convert {

namespace {

Result<ConvertResult, api::Failure> convert_route(api::Context&, const ConvertBody& body) {
  if (body.path)
    if (auto reason = stays_markdown(*body.path))
      return std::unexpected(api::Failure(api::error_with(422, "`" + *body.path + "` stays Markdown: " + *reason,
                                                          json::Value(json::Object{{"keeps", true}}))));
  // Held until the function returns, so it covers the whole conversion. The path check stands
  // above it so that a refused file does not wait in the queue.
  auto slot = mdx_check::convert_slots().take();
  if (!slot) return std::unexpected(api::error_body(503, "the converter is not available"));
  std::optional<std::string_view> path;
  if (body.path) path = *body.path;
  auto converted = convert_blocking(body.source, mdx_check::contract(), path);
  if (!converted) return std::unexpected(api::error_body(500, "the conversion stopped"));
  // The result has two layers: the outer one tells whether the conversion ran to its end, the
  // inner one carries a refusal worded for the caller.
  if (!*converted) return std::unexpected(api::error_body(422, std::move(converted->error().message)));
  return std::move(**converted);
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/mdx/convert", &convert_route); }

}  // namespace rez::mdx_convert
