// Errors are values. An Error carries a message, an optional cause it wraps, and an identity that
// sentinel errors use so callers can recognise them through any amount of wrapping. Operating-system
// and SQLite failures keep their numeric codes so callers can test for "file does not exist" or
// "database is corrupt" without parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace q9 {

class Error {
 public:
  // An empty error; only useful as a placeholder before assignment.
  Error();
  explicit Error(std::string message);

  // A sentinel: an error with its own identity, created once and compared with Is().
  static Error Sentinel(std::string message);
  // Wraps errno-style failures; the code is kept for IsNotExist() and friends.
  static Error FromErrno(int errno_value, std::string_view context = {});
  // An error carrying a SQLite primary or extended result code.
  static Error FromSqlite(int result_code, std::string message);

  const std::string& message() const;
  // The wrapped error, or an empty pointer when this error wraps nothing.
  const Error* cause() const;
  // errno of the innermost error that has one, else 0.
  int sys_errno() const;
  // SQLite result code of the innermost error that has one, else 0.
  int sqlite_code() const;

  // Makes a new error whose message is `message` and whose cause is `cause`.
  static Error Wrapping(std::string message, const Error& cause);

  // A machine-readable code (and optional detail) that an error carries for API answers; it is
  // found through any amount of wrapping.
  struct Code {
    std::string code;
    std::string detail;
  };
  static Error Coded(std::string message, std::string code, std::string detail = {});
  // The code of the outermost error in the chain that carries one, or nullptr.
  const Code* FindCode() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
  mutable std::unique_ptr<Error> cause_view_;

  friend bool Is(const Error& err, const Error& target);

 public:
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error();
};

// True when err, or any error it wraps, is target (identity, not text).
bool Is(const Error& err, const Error& target);
// True when the chain holds an operating-system "no such file or directory".
bool IsNotExist(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Quote renders a text the way "%q" does: in double quotes with quotes, backslashes and
// non-printable bytes escaped.
std::string Quote(std::string_view text);

namespace internal {
template <typename T>
const Error* AsError(const T& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    return &value;
  } else {
    return nullptr;
  }
}
}  // namespace internal

// Errorf formats a message; when one of the arguments is an Error it prints as its message and the
// first such argument becomes the cause, so Is() sees through the new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  const Error* cause = nullptr;
  ((cause = cause ? cause : internal::AsError(args)), ...);
  if (cause) return Error::Wrapping(std::move(message), *cause);
  return Error(std::move(message));
}

// Marks an error that is deliberately dropped, so every such place can be found.
template <typename T>
void IgnoreError(T&&) {}

}  // namespace q9

template <>
struct fmt::formatter<q9::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const q9::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
