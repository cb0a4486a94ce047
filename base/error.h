// Errors as values. An Error is a message plus an optional cause; identity is
// shared by copies, so a sentinel is recognised through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <typeinfo>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qmesh {

// An Error returned and dropped is a lost failure, hence nodiscard.
class [[nodiscard]] Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string message);

  // An error whose text is `message` and that wraps `cause` (Go's %w).
  static Error Wrapping(const Error& cause, std::string message);

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // A fresh error that also carries a typed value (Go's own error types,
  // found again through any wraps with As).
  template <typename T>
  static Error WithValue(std::string message, T value) {
    return Error(std::make_shared<const Node>(
        Node{std::move(message), nullptr, std::make_shared<const T>(std::move(value)), &typeid(T)}));
  }
  // The value of type T carried by this error or the nearest error it wraps
  // (Go's errors.As), or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->node_->value_type != nullptr && *e->node_->value_type == typeid(T)) {
        return static_cast<const T*>(e->node_->value.get());
      }
    }
    return nullptr;
  }

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> value;
    const std::type_info* value_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: cause" wrapping `cause`, the common case of "doing x: %w".
Error Wrap(const Error& cause, std::string_view doing);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// fmt::format with the cause wrapped; the format text places the cause's
// message itself (usually as the last "{}").
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A value or the Error that stands in its place. A type of its own only so
// that the compiler flags every call that drops one.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

// Error of an errno value as the C library words it.
Error ErrnoError(int err);
// "doing: strerror(errno)" wrapping the errno error.
Error SysError(std::string_view doing, int err);

}  // namespace qmesh

template <>
struct fmt::formatter<qmesh::Error> : fmt::formatter<std::string_view> {
  auto format(const qmesh::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// QM_TRY(auto x, Expr()) declares x from a Result or returns its error.
#define QM_TRY(lhs, expr) QM_TRY_IMPL(QM_CONCAT(qm_try_, __LINE__), lhs, expr)
#define QM_TRY_IMPL(tmp, lhs, expr)                             \
  auto tmp = (expr);                                            \
  if (!tmp) return std::unexpected<::qmesh::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// QM_CHECK(Expr()) returns the error of a failed Status or Result.
#define QM_CHECK(expr) QM_CHECK_IMPL(QM_CONCAT(qm_chk_, __LINE__), expr)
#define QM_CHECK_IMPL(tmp, expr)                                \
  do {                                                          \
    auto tmp = (expr);                                          \
    if (!tmp) return std::unexpected<::qmesh::Error>(std::move(tmp).error()); \
  } while (0)
