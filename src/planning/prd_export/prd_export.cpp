/*
 * Turns a PRD into the text and name of a single file. render writes the title, the gate line and
 * then each section under its outline number, and `plain` decides at each step whether text goes
 * out as it is or is first made fit for MDX. It reads no files, so the caller supplies the
 * sections and the chosen form.
 */
#include "planning/prd_export/prd_export.hpp"

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/doc_format/doc_format.hpp"
#include "project/collections/views.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "project/prd/lint.hpp"

namespace rez::prd_export {

std::string file_name(std::string_view title, std::string_view ext) {
  std::string slug;
  bool hyphen = false;
  for (char c : title) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (!keep) {
      // The hyphen is only remembered here and written before the next kept character, so runs
      // collapse and trailing ones vanish. An empty slug remembers none, so there is no leading
      // one: "Shop & Co. 2" gives "shop-co-2".
      hyphen = !slug.empty();
      continue;
    }
    if (hyphen) slug += '-';
    hyphen = false;
    slug += lower;
  }
  if (slug.empty()) slug = "prd";
  return slug + "-prd." + std::string(ext);
}

std::string render(std::string_view title, const std::vector<item_file::PrdSection>& sections, bool plain) {
  auto safe = [&](std::string_view t) { return plain ? std::string(t) : doc_format::escape_mdx(t); };
  std::string out;
  // Writing the title as a JSON string escapes its quotes and backslashes, and such a string is
  // also a valid quoted YAML value.
  if (!plain) out = "---\ntitle: " + json::write(json::Value(std::string(title) + " — Product Requirements")) +
                    "\nkind: doc\nstatus: exported\n---\n\n";
  out += "# " + safe(title) + " — Product Requirements\n\n";
  if (sections.empty()) return out + "_No sections yet — nothing has been written or generated._\n";
  const std::uint64_t approved = prd::count_approved(sections);
  out += "*Review gate: " + std::to_string(approved) + " of " + std::to_string(sections.size()) +
         " section(s) approved" + (approved == sections.size() ? " — open" : " — not yet open") + ".*\n\n";
  const std::vector<std::string> numbers = collections::outline_numbers(sections);
  for (std::size_t i = 0; i < sections.size() && i < numbers.size(); ++i) {
    const auto& s = sections[i];
    // Just two heading depths exist under the title: level 2 and deeper give ###, while 0 and 1
    // give ##.
    out += std::string(s.level >= 2 ? "###" : "##") + " " + numbers[i] + " " + safe(s.title) + "\n\n";
    const std::string_view body = s.body ? text::trim(*s.body) : std::string_view();
    if (body.empty())
      out += "_Not yet drafted._\n\n";
    else
      out += (plain ? std::string(body) : doc_format::quote_markdown(body)) + "\n\n";
  }
  return out;
}

}  // namespace rez::prd_export
