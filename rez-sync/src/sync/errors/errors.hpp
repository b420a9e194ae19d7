#pragma once
// The sync engine's errors above the git runner.
//
// SyncError: what a sync target answers when an operation fails: a failure
// with a message and a kind (a GitError becomes one with its own message
// and kind), an operation the target does not have, or a lease another
// machine holds. IntegrateError: the integrate step's error, a sentence of
// its own or a git failure. Every one prints as a sentence for the person.
#include <string>
#include <utility>
#include <variant>

#include "sync/git/failure.hpp"

namespace rez::sync {

struct SyncError {
  enum class Kind { Failed, Unsupported, Busy };
  Kind kind = Kind::Failed;
  std::string message;
  git::GitFailureKind failure = git::GitFailureKind::Local;  // Failed only

  static SyncError failed(std::string message, git::GitFailureKind k = git::GitFailureKind::Local) {
    return {Kind::Failed, std::move(message), k};
  }
  static SyncError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static SyncError busy(std::string message) { return {Kind::Busy, std::move(message)}; }
  static SyncError from(const git::GitError& e) { return failed(e.message, e.kind); }

  // The message as it is.
  const std::string& text() const { return message; }
  bool operator==(const SyncError&) const = default;
};

class IntegrateError {
 public:
  struct Failure {
    std::string text;
    bool operator==(const Failure&) const = default;
  };
  IntegrateError(Failure f) : v_(std::move(f)) {}
  IntegrateError(git::GitError e) : v_(std::move(e)) {}
  static IntegrateError failure(std::string text) { return IntegrateError(Failure{std::move(text)}); }

  bool is_git() const { return std::holds_alternative<git::GitError>(v_); }
  const git::GitError* git() const { return std::get_if<git::GitError>(&v_); }
  const Failure* failure() const { return std::get_if<Failure>(&v_); }
  // A Failure's text unchanged; a git failure's text form.
  std::string text() const;
  bool operator==(const IntegrateError&) const = default;

 private:
  std::variant<Failure, git::GitError> v_;
};

// The half-done, detached and wrong-branch sentences of the integrate step.
std::string half_done_text(std::string_view state_name);
std::string detached_text();
std::string other_branch_text(std::string_view branch);

}  // namespace rez::sync
