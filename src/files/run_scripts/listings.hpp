#pragma once
// The folders one discovery looks into, each listed once and shared by its
// phases: the package walk, the Cargo phase, the .NET walk and the checks
// for a manifest by name all read the same listing instead of listing a
// folder again or asking for each file on its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rez::run_scripts {

// A listed entry: its name and the kind the listing gives (DT_UNKNOWN where
// the file system tells none).
struct Listed {
  std::string name;
  unsigned char type;
  bool operator<(const Listed& o) const { return name < o.name; }
};

class Listings {
 public:
  explicit Listings(const std::filesystem::path& repository) : repo_(repository) {}
  ~Listings();
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // The entries of a folder given relative to the repository ("." for the
  // repository itself) by plain names, sorted by name; null when it cannot
  // be listed or the text is not plain names. With `through_links` false, a
  // folder reached through a link on the way below the repository is never
  // listed (one swapped for a link after its parent was listed is refused,
  // not followed). Each folder is open only while it is read.
  const std::vector<Listed>* entries(std::string_view rel, bool through_links = true);
  // The sub-folders of a folder (links to folders among them), by name;
  // any folder text, links followed.
  std::vector<std::string> folders(std::string_view rel);
  // Whether `rel/name` is a regular file or a link to one.
  bool regular_file(std::string_view rel, std::string_view name);
  // Whether `rel` is a folder (or a link to one).
  bool folder(std::string_view rel);
  // The entries of a folder already listed, else null (never lists).
  const std::vector<Listed>* listed(std::string_view rel) const;
  // The entry of that name in a listing, else null.
  static const Listed* entry_in(const std::vector<Listed>& list, std::string_view name);
  // Whether an entry of `rel` is a folder and no link.
  bool plain_folder(std::string_view rel, const Listed& e);

 private:
  struct Folder {
    bool listed = false;
    bool linked = false;  // reached through a link
    std::vector<Listed> entries;
  };
  Folder* list(std::string_view rel);
  int root();
  std::filesystem::path path_of(std::string_view rel) const;
  const std::filesystem::path& repo_;
  int root_ = -2;  // not opened yet
  std::unordered_map<std::string, Folder> seen_;
};

// Whether a relative folder text is "." or plain names joined by "/" (no
// empty part, no "." or "..", not absolute).
bool plain_rel(std::string_view rel);

}  // namespace rez::run_scripts
