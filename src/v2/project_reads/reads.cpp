#include "v2/project_reads/reads.hpp"

#include <atomic>

#include "control/actor/actor.hpp"
#include "control/doc_format/doc_format.hpp"

namespace rez::project_reads {

namespace {

std::atomic<decltype(Readers::get)> g_get{nullptr};
std::atomic<decltype(Readers::list)> g_list{nullptr};
std::atomic<decltype(Readers::list_meta)> g_list_meta{nullptr};
std::atomic<decltype(Readers::new_document_ext)> g_new_document_ext{nullptr};

Error unreachable(const std::filesystem::path& root) {
  return Error{"the project model is not here to read the projects of " + root.string()};
}

}  // namespace

void set_readers(const Readers& readers) {
  g_get.store(readers.get, std::memory_order_release);
  g_list.store(readers.list, std::memory_order_release);
  g_list_meta.store(readers.list_meta, std::memory_order_release);
  g_new_document_ext.store(readers.new_document_ext, std::memory_order_release);
}

Result<project::Project> get(const std::filesystem::path& root, std::string_view id) {
  if (auto f = g_get.load(std::memory_order_acquire)) return f(root, id);
  return std::unexpected(unreachable(root));
}

Result<std::vector<project::Meta>> list(const std::filesystem::path& root) {
  if (auto f = g_list.load(std::memory_order_acquire)) return f(root);
  return std::unexpected(unreachable(root));
}

Result<std::vector<project::Meta>> list_meta(const std::filesystem::path& root) {
  if (auto f = g_list_meta.load(std::memory_order_acquire)) return f(root);
  return std::unexpected(unreachable(root));
}

std::string_view new_document_ext(const std::filesystem::path& root, std::optional<std::string_view> project_id) {
  if (auto f = g_new_document_ext.load(std::memory_order_acquire)) return f(root, project_id);
  // Without the records the caller's own choice decides, MDX when it has none.
  if (doc_format::force_markdown_depth() > 0) return "md";
  doc_format::Levels levels;
  levels.role = static_cast<doc_format::DocFormat>(actor::doc_format());
  return doc_format::resolve_format_flag(levels).format == doc_format::Markdown ? "md" : "mdx";
}

}  // namespace rez::project_reads
