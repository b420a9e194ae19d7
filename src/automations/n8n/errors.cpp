/*
 * Gives the control plane its refusal for a failed n8n call: error_response picks the code word
 * from the failure's kind, takes the number from error_status and redacts the message on the way
 * out.
 */
#include "automations/n8n/errors.hpp"

#include "service/known_values/known_values.hpp"

namespace rez::n8n {

std::uint16_t error_status(const N8nError& e) {
  switch (e.kind) {
    case N8nError::Kind::Unreachable:
      return 503;
    case N8nError::Kind::NotConnected:
      return 412;
    case N8nError::Kind::BadStatus:
      if (e.status == 404) return 404;
      // n8n's 401 or 422 goes out as 400, its 500 as 502.
      return e.status >= 400 && e.status <= 499 ? 400 : 502;
    case N8nError::Kind::Invalid:
      return 400;
  }
  return 400;
}

api::Refusal error_response(const N8nError& e) {
  const char* code = e.kind == N8nError::Kind::Unreachable    ? "n8n_unreachable"
                     : e.kind == N8nError::Kind::NotConnected ? "n8n_not_connected"
                     : e.kind == N8nError::Kind::BadStatus    ? "n8n_bad_status"
                                                              : "invalid";
  return api::Refusal{error_status(e),
                      json::Object{{"error", known_values::redact_known_values(e.message)}, {"code", code}}};
}

}  // namespace rez::n8n
