// Error values shared by every component.
//
// An error is a value: `morva::Error` is a cheap, copyable handle to an
// immutable chain made of a coded error (`utils::MorvaError`), a server error
// (`utils::APIError`), a plain text error, and at most one call-trace wrapper
// recorded where the error was first raised. Operations return
// `morva::Result<T>` (std::expected<T, Error>); `morva::Fail(e)` wraps `e` with
// the current call trace and makes the unexpected value to return.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morva {
class Error;
}

namespace morva::utils {

// A coded error of this system. Declared values have Code and Description and
// no Details; AddDetails yields a copy with Details set.
struct MorvaError {
  std::string Code;
  std::string Description;
  std::string Details;

  // "CODE[ - Description][ : Details]"
  std::string Error() const;
  // True when the chain of `target` holds a MorvaError with the same code.
  bool Is(const morva::Error& target) const;
  // Returns a copy with Details set. Stops the process when the value already
  // carries details (a programming error).
  MorvaError AddDetails(std::string details) const;
};

// The error of a failed server call. Status 0 means no answer was received.
struct APIError {
  int Status = 0;
  std::string Url;
  std::string Method;
  std::string Code;
  std::string Id;
  std::string Details;
  std::string Raw;

  std::string Error() const;
  // True when the chain of `target` holds an APIError with equal Status and Code.
  bool Is(const morva::Error& target) const;
};

// The flat record into which any error is turned for the C interface.
struct SerializableError {
  int Status = 0;
  std::string Code;
  std::string Id;
  std::string Description;
  std::string Details;
  std::string Raw;
  std::string Stack;

  std::string Error() const;
};

// Declares a coded error: stops the process with "Duplicate error: <code>" when
// the code is already registered. Called only by component start-ups.
MorvaError NewMorvaError(std::string code, std::string description);

// True when `code` has been registered (used by tests and start-up checks).
bool IsKnownErrorCode(std::string_view code);
// Number of registered codes.
std::size_t KnownErrorCount();

std::optional<SerializableError> ToSerializableError(const std::optional<morva::Error>& err);
SerializableError ToSerializableError(const morva::Error& err);

}  // namespace morva::utils

namespace morva {

namespace detail {
struct ErrorNode;

// A code address as a call trace names it: the function (demangled, with its
// argument list), its source file and line; empty and 0 where the process has
// no symbols or debug information for it. One symbolizer serves every thread
// of the process; safe to call concurrently.
struct FrameName {
  std::string Function;
  std::string File;
  std::size_t Line = 0;
};
FrameName NameFrame(const void* address);
}  // namespace detail

class Error {
 public:
  // Implicit on purpose: a declared value or a server error converts where an
  // Error is expected (`return Fail(utils::ErrorInvalidUUID.AddDetails(id));`).
  Error(utils::MorvaError e);  // NOLINT(google-explicit-constructor)
  Error(utils::APIError e);    // NOLINT(google-explicit-constructor)

  // A plain text error without a code.
  static Error Plain(std::string text);
  // The error wrapped with the current call trace, unless it already carries one.
  static Error Wrap(Error e);
  // A plain error made from text and wrapped at once.
  static Error Errorf(std::string text);

  // Text of the error (a wrapper reads as the error it holds).
  std::string Text() const;

  // Standard matching walk: true when some error in this chain matches `target`.
  bool Is(const Error& target) const;
  bool Is(const utils::MorvaError& target) const;
  bool Is(const utils::APIError& target) const;

  // The first coded or server error in the chain, if any.
  const utils::MorvaError* AsMorva() const;
  const utils::APIError* AsAPI() const;

  bool HasTrace() const;
  // The error held by a wrapper; nullptr for anything else.
  const Error* Unwrap() const;
  // Call trace rendered one frame per line, innermost first ("file:line function()").
  std::string RenderFrames() const;

  const detail::ErrorNode& node() const { return *node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Wraps `e` with the call trace of the caller and makes the value to return.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(Error::Wrap(std::move(e)));
}

// Propagates an error, keeping the first trace (wraps one that has none).
inline std::unexpected<Error> Forward(const Error& e) {
  return std::unexpected<Error>(Error::Wrap(e));
}

inline Status Ok() { return {}; }

}  // namespace morva

// Propagate the error of an expression returning Result/Status.
#define MORVA_TRY(expr)                                                   \
  do {                                                                    \
    auto morva_try_result_ = (expr);                                      \
    if (!morva_try_result_) return ::morva::Forward(morva_try_result_.error()); \
  } while (0)

// Evaluate a Result expression, propagate its error or bind its value.
#define MORVA_CONCAT_INNER_(a, b) a##b
#define MORVA_CONCAT_(a, b) MORVA_CONCAT_INNER_(a, b)
#define MORVA_ASSIGN_OR_RETURN(lhs, expr) \
  MORVA_ASSIGN_OR_RETURN_IMPL_(MORVA_CONCAT_(morva_result_, __LINE__), lhs, expr)
#define MORVA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)        \
  auto tmp = (expr);                                        \
  if (!tmp) return ::morva::Forward(tmp.error());           \
  lhs = std::move(*tmp)

// Declared error values are component-level read-only values, built by the
// component's start-up routine (never by static initialisers, so the order of
// registration is the order of the start-up routine).
//   header:  MORVA_DECLARE_ERROR(ErrorInvalidUUID);
//   source:  MORVA_DEFINE_ERROR(ErrorInvalidUUID);
//            ... in registerErrors(): MORVA_REGISTER_ERROR(ErrorInvalidUUID, "INVALID_UUID", "invalid UUID");
#define MORVA_DECLARE_ERROR(name) extern const ::morva::utils::MorvaError& name
#define MORVA_DEFINE_ERROR(name)                                   \
  namespace {                                                      \
  constinit ::morva::utils::DeclaredErrorSlot name##Slot_;         \
  }                                                                \
  constinit const ::morva::utils::MorvaError& name = name##Slot_.value
#define MORVA_REGISTER_ERROR(name, code, description) name##Slot_.Set(::morva::utils::NewMorvaError(code, description))

namespace morva::utils {
// Storage of a declared value: constant-initialised (empty) so that its
// address is fixed before any start-up code runs; filled once by Set().
union DeclaredErrorSlot {
  constexpr DeclaredErrorSlot() : none() {}
  ~DeclaredErrorSlot() {}  // declared values live for the whole process
  void Set(MorvaError e) { std::construct_at(&value, std::move(e)); }
  char none;
  MorvaError value;
};
}  // namespace morva::utils
