// The agent mail list's query read from query strings, and the mail file's records.
#include <gtest/gtest.h>

#include "seats/agent_mail/routes.hpp"
#include "seats/mail_store/records.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::agent_mail {
namespace {

TEST(AgentMailQueries, Cases) {
  testing::RecordCases cases;
  cases.add<MailListQuery>("MailListQuery");
  EXPECT_GE(cases.run("src/seats/agent_mail/testdata/queries.txt"), 6);
}

TEST(AgentMailRecords, Cases) {
  testing::RecordCases cases;
  cases.add<MailFile>("Doc").add<Message>("Message").add<Worker>("Worker");
  EXPECT_GE(cases.run("src/seats/agent_mail/testdata/records.txt"), 12);
}

}  // namespace
}  // namespace rez::agent_mail
