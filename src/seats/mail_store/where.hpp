#pragma once
// What tells a worker where it is: who it is, who started it, where it
// works and how it reports, handed to it at its start and by GET
// /api/projects/:id/agent-mail/me.
#include <string>

#include "seats/mail_store/records.hpp"

namespace rez::agent_mail {

// The lines after the heading, ending with a line break.
std::string address_text(const Worker& w);
// "# Where you are", an empty line, then the address text.
std::string where_you_are(const Worker& w);

}  // namespace rez::agent_mail
