// rezdev mail where|select
//   where:  a worker record on stdin; the Where-you-are text it is told.
//   select: {"file": a mail file, "selection": {"recipient", "types", "from",
//           "redeliver"}} on stdin; the positions an inbox read hands over.
#include <cstdio>

#include "seats/mail_store/records.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/mail_store/where.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace mail = rez::agent_mail;

// The types and redeliver fields are marked defaulted, so an input may name just the recipient. An
// absent from leaves the optional empty.
struct SelectionInput {
  std::string recipient;
  std::vector<std::string> types;
  std::optional<std::string> from;
  bool redeliver = false;
  static const json::Record<SelectionInput>& json_record() {
    static const auto r = json::record<SelectionInput>(
        "SelectionInput", json::field("recipient", &SelectionInput::recipient),
        json::field("types", &SelectionInput::types).defaulted(), json::field("from", &SelectionInput::from),
        json::field("redeliver", &SelectionInput::redeliver).defaulted());
    return r;
  }
};

struct SelectInput {
  mail::MailFile file;
  SelectionInput selection;
  static const json::Record<SelectInput>& json_record() {
    static const auto r = json::record<SelectInput>("SelectInput", json::field("file", &SelectInput::file),
                                                    json::field("selection", &SelectInput::selection));
    return r;
  }
};

// Takes exactly one word. A wrong count or an unknown word ends in the usage text, and stdin is
// read only once the word has matched, so a mistyped command does not sit waiting for input.
int run_mail(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev mail where|select (the input on stdin)";
  if (a.size() != 1) return rezdev::fail(usage);
  if (a[0] == "where") {
    auto w = json::read<mail::Worker>(rezdev::read_stdin());
    if (!w) return rezdev::fail("the input is not a worker record: " + w.error().text());
    std::fputs(mail::where_you_are(*w).c_str(), stdout);
    return 0;
  }
  if (a[0] == "select") {
    // The file comes whole from stdin rather than from a project's store, so a selection can be
    // tried on a made-up mail file.
    auto in = json::read<SelectInput>(rezdev::read_stdin());
    if (!in) return rezdev::fail("the input is not {file, selection}: " + in.error().text());
    const auto& s = in->selection;
    // Collects indexes into file.messages, not the messages themselves: if the first and third
    // messages are picked, the line printed is an array of 0 and 2. An empty selection prints an
    // empty array and still exits with 0.
    json::Array out;
    for (auto i : mail::select_inbox({s.recipient, s.types, s.from, s.redeliver}, in->file))
      out.emplace_back(static_cast<std::uint64_t>(i));
    std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
    return 0;
  }
  return rezdev::fail(usage);
}

const rezdev::Family family_agent_mail("mail", "where|select", &run_mail);

}  // namespace
