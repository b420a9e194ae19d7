#pragma once
// Data blocks: fenced json, csv or tsv blocks whose meta names an id
// (data=revenue), read into rows that expressions reach as data.<id>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/mdx_check/checker.hpp"

namespace rez::mdx_check {

// The id of a fence's first meta word "data=…" (five bytes at least); none
// when the fence is no data block.
std::optional<std::string> data_block_id(std::optional<std::string_view> meta);
// Letters, digits, "_" and "$", not starting with a digit; not empty.
bool is_plain_name(std::string_view s);

// One fenced block as the data-block reading sees it.
struct FenceBlock {
  std::string_view content;
  std::optional<std::string_view> lang;
  std::optional<std::string_view> meta;
  std::uint64_t line = 1;  // of its first non-blank character
  std::uint64_t col = 1;
};

// Checks one data block (a fence that data_block_id accepts), keeps it in
// `blocks` when it is accepted and appends its problems.
void read_data_block(const FenceBlock& block, std::vector<DataBlock>& blocks, std::uint64_t data_rows,
                     std::vector<Problem>& problems);

}  // namespace rez::mdx_check
