#pragma once
// The attachments source: the project's attachment list, the text files
// uploaded into its file tree and the artifacts its document lists, each a
// node with its text as chunks, part of the project. Podcasts are not kept
// in this build and give nothing.
#include "kg/sources/source.hpp"

namespace rez::sources {

inline constexpr std::size_t kAttachmentBodyCap = 262144;

class AttachmentsSource final : public RegisteredSource {
 public:
  AttachmentsSource() : RegisteredSource("attachments") {}
  Result<SourceOutput> collect(const SourceContext& cx) const override;
};

// The body's paragraphs packed under the header into chunks of at most
// 1,500 bytes (a longer paragraph keeps a chunk of its own); the header
// alone when the body has none.
std::vector<std::string> attachment_chunks(std::string_view kind, std::string_view title, std::string_view body);
// text/*, application/json, application/javascript, application/xml, *+json, *+xml.
bool is_textual_mime(std::string_view mime);

}  // namespace rez::sources
