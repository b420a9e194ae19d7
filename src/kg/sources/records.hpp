#pragma once
// The records source: the project's technology choices and every record
// of its collections except those other sources index, each with its text
// fields as chunks, a part_of edge and edges for its reference fields.
#include "kg/sources/source.hpp"

namespace rez::sources {

class RecordsSource final : public RegisteredSource {
 public:
  RecordsSource() : RegisteredSource("records") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// Lines packed under a header into chunk texts of at most `limit` bytes
// (a single longer line keeps a chunk of its own); the header alone when
// there are no lines.
std::vector<std::string> pack_lines(const std::string& header, const std::vector<std::string>& lines,
                                    std::size_t limit = 4000);
// An ADR's options, one line each: the option, then " — pros: …; cons: …"
// for the parts that are not empty.
std::string adr_options_text(const json::Value& options);

}  // namespace rez::sources
