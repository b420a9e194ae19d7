#pragma once
// Which application a project belongs to, and how, worked out over the list
// of all projects. An application is a project whose mark is enabled; its
// members are its own project, the projects nested below it and the
// projects added to it by hand, less those left out.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rez::application {

// How a project came to be in its application.
enum class Via { Self, Nesting, Explicit };
std::string_view via_word(Via v);  // "self", "nesting", "explicit"

struct Membership {
  std::string application_id;
  Via via = Via::Self;
  std::optional<std::string> via_project;  // nesting: the ancestor; explicit: the project carrying memberOf
  bool operator==(const Membership&) const = default;
};

// What the walks read of a project's mark.
struct Mark {
  bool enabled = false;
  bool excluded = false;
  std::optional<std::string_view> member_of;
};

// One project as the walks see it. The texts must outlive the table.
struct Entry {
  std::string_view id;
  std::optional<std::string_view> parent;
  std::optional<Mark> mark;
};

// The projects by id; of two with the same id the later one counts.
class Table {
 public:
  explicit Table(std::span<const Entry> entries);
  const Entry* find(std::string_view id) const;
  std::span<const Entry> entries() const { return entries_; }

  // Known, marked, and the mark enabled.
  bool is_application(std::string_view id) const;
  // The nearest enabled ancestor, or a memberOf naming an application on
  // the way up, wins; an excluded mark on the way cuts the project off; a
  // cycle or more than 32 steps up gives none.
  std::optional<Membership> membership(std::string_view id) const;
  // The application's own project first, then the other members in list
  // order; empty when the id is not an application.
  std::vector<std::string> members(std::string_view application_id) const;

 private:
  std::span<const Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

}  // namespace rez::application
