// The error type and result alias that every package returns.
// An Error carries the exact message text the daemon prints or answers, and
// optionally the error it wraps (the "%w" of a message), so callers can
// still reach the cause.
#pragma once

#include <boost/system/result.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace futils {

class Error {
 public:
  Error() = default;

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or one it wraps has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->text_ == text) return true;
    }
    return false;
  }

 private:
  // Made only through Fail and Wrap, so that a Result<std::string> never
  // mistakes a value for an error.
  friend Error Fail(std::string text);
  friend Error Wrap(std::string text, const Error& cause);

  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// An error with this exact text: `return futils::Fail("CertID is zero");`
inline Error Fail(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

// An error whose text is the whole message and which keeps `cause` (the
// "%w" of a message): Wrap("SCAN error: " + e.text(), e).
inline Error Wrap(std::string text, const Error& cause) {
  Error e = Fail(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Thrown only by Result::value() on an error; code checks has_value() or uses
// operator* after checking.
class ErrorException : public std::runtime_error {
 public:
  explicit ErrorException(const Error& e) : std::runtime_error(e.text()) {}
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw ErrorException(e);
}

// What every fallible call returns. [[nodiscard]] by type, so that no
// caller can drop an error by forgetting it: a call whose failure truly does
// not matter says so with (void).
template <typename T = void>
class [[nodiscard]] Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;

 public:
  using Base::Base;
  Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace futils
