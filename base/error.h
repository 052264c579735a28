#pragma once
// The error value every operation returns: a message, optionally wrapping the error it came from.
// Callers add context as a prefix ("downloading %s: %w"); the entry point alone prints errors.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A new error whose message is `prefix`, the inner error's message and `suffix`; the inner
  // error stays reachable through inner().
  static Error wrap(std::string prefix, Error inner, std::string_view suffix = {}) {
    Error e(std::move(prefix) + inner.message_ + std::string(suffix));
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }

  // Whether the same request may well succeed later as it is (a lock that another run holds, a
  // network that failed on the way), so that a caller may retry it rather than give up. Kept by wrap().
  bool temporary() const { return temporary_ || (inner_ && inner_->temporary()); }
  Error& markTemporary() {
    temporary_ = true;
    return *this;
  }

  // What the system said, where the caller may owe the user more than its message: a full disk, or
  // a place it may not write to (read-only, or no permission), with the path it was refused on.
  // The innermost one counts, kept by wrap().
  enum class Cause { other, diskFull, noWriteAccess };
  Cause cause() const { return inner_ && inner_->cause() != Cause::other ? inner_->cause() : cause_; }
  const std::string& causePath() const {
    return inner_ && inner_->cause() != Cause::other ? inner_->causePath() : causePath_;
  }
  Error& markCause(Cause cause, std::string path) {
    cause_ = cause;
    causePath_ = std::move(path);
    return *this;
  }

  // The run was stopped on request (Ctrl+C, SIGTERM): the entry point exits with 130. Kept by wrap().
  bool interrupted() const { return interrupted_ || (inner_ && inner_->interrupted()); }
  Error& markInterrupted() {
    interrupted_ = true;
    return *this;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
  bool temporary_ = false;
  bool interrupted_ = false;
  Cause cause_ = Cause::other;
  std::string causePath_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failTemporary(std::string message) {
  return std::unexpected(std::move(Error(std::move(message)).markTemporary()));
}
// "prefix%w": the prefix followed by the inner error, which stays reachable.
inline std::unexpected<Error> failWrapped(std::string prefix, Error inner, std::string_view suffix = {}) {
  return std::unexpected(Error::wrap(std::move(prefix), std::move(inner), suffix));
}

}  // namespace qm
