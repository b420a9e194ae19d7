#pragma once
// What the copy of a projects folder into the database reads through the
// project model, the split layout, the workspace store and the notes store:
// the readers app/control_plane hands to migrate::set_copy_readers.
//
// Every read here is of the files, whatever database is connected: a folder
// store's document as the project model returns it (this machine's fields
// put back), its state with this machine's part, its monthly changelog, its
// artifacts under docs/text and its assets (large ones from the blob area);
// the workspace in either of its forms; the notes of the memory folder.
#include "storedb/migrate/copy.hpp"

namespace rez::to_db {

migrate::CopyReaders readers();

// The folder store <root>/<name> as the copy writes it (the readers'
// store_folder): none for a folder that is not one.
std::optional<Result<migrate::ProjectFolder>> read_store_folder(const std::filesystem::path& root,
                                                                const std::string& name);

}  // namespace rez::to_db
