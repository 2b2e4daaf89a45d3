// Error values: a message, an optional cause, an optional identity for sentinels and an optional
// typed payload (an API error, an error_code). Results are std::expected<T, Error>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace burrow {

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // A sentinel: every copy compares equal under is(), other errors with the same text do not.
  static Error sentinel(std::string message);

  // An error that carries a typed value; find<T>() returns it from anywhere in a chain.
  template <class T>
  static Error withPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  // prefix + ": " + cause.message(), keeping cause in the chain ("attach: %w").
  static Error wrap(std::string_view prefix, const Error& cause);

  // An error with the given full text whose chain continues with cause (what errorf builds).
  static Error withCause(std::string message, const Error& cause);

  // Operating-system errors in the form "open /x/config.json: permission denied".
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  static Error fromErrorCode(const std::error_code& ec);
  static Error fromErrorCode(std::string_view prefix, const std::error_code& ec);

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its chain is target (a sentinel, or the same error).
  bool is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

  // The first error_code payload in the chain that equals ec (for errno and asio errors).
  bool hasErrorCode(const std::error_code& ec) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const void* identity = nullptr;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: return fail("...");
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace burrow
