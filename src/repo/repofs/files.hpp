#pragma once
// The text files of a project's code folder: the checks, the text read, the
// create and the checked write of files/tree_files under the names the
// project routes and their callers use.
#include "files/tree_files/files.hpp"

namespace rez::repofs {

using tree_files::canonical_root;
using tree_files::check_relative;
using tree_files::create_entry;
using tree_files::FsError;
using tree_files::guard_settings_folder;
using tree_files::has_git_segment;
using tree_files::kBinarySniff;
using tree_files::kTextReadCap;
using tree_files::kTextWriteCap;
using tree_files::read_file;
using tree_files::RepoFile;
using tree_files::resolve_existing;
using tree_files::resolve_new;
using tree_files::resolve_write_target;
using tree_files::root_git_dir;
using tree_files::write_file_checked;
using tree_files::WriteTarget;

}  // namespace rez::repofs
