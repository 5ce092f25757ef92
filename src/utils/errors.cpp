#include "utils/errors.hpp"

#include <fmt/format.h>

#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "utils/set.hpp"

namespace morva::detail {

struct PlainError {
  std::string text;
};

struct TraceWrapper {
  Error inner;
  boost::stacktrace::stacktrace frames;  // raw addresses; names resolved on rendering
};

struct ErrorNode {
  std::variant<utils::MorvaError, utils::APIError, PlainError, TraceWrapper> value;
};

}  // namespace morva::detail

namespace morva::utils {
namespace {

// The process-wide registry, filled only during single-threaded start-up.
Set& knownErrors() {
  static Set registry;
  return registry;
}

[[noreturn]] void stopProcess(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

MorvaError NewMorvaError(std::string code, std::string description) {
  if (knownErrors().Has(code)) stopProcess("Duplicate error: " + code);
  knownErrors().Add(code);
  return MorvaError{std::move(code), std::move(description), {}};
}

bool IsKnownErrorCode(std::string_view code) { return knownErrors().Has(std::string(code)); }
std::size_t KnownErrorCount() { return knownErrors().Size(); }

std::string MorvaError::Error() const {
  std::string out = Code;
  if (!Description.empty()) out += " - " + Description;
  if (!Details.empty()) out += " : " + Details;
  return out;
}

bool MorvaError::Is(const morva::Error& target) const {
  const MorvaError* other = target.AsMorva();
  return other != nullptr && other->Code == Code;
}

MorvaError MorvaError::AddDetails(std::string details) const {
  if (!Details.empty()) stopProcess("Cannot re-add details to an error");
  MorvaError copy = *this;
  copy.Details = std::move(details);
  return copy;
}

std::string APIError::Error() const {
  std::string out = fmt::format("API Error: status: {}", Status);
  auto add = [&out](std::string_view label, const std::string& value) {
    if (!value.empty()) {
      out += label;
      out += value;
    }
  };
  add("; code: ", Code);
  add("; id: ", Id);
  add("; details: ", Details);
  add("; URL: ", Url);
  add("; Method: ", Method);
  add("; raw: ", Raw);
  return out;
}

bool APIError::Is(const morva::Error& target) const {
  const APIError* other = target.AsAPI();
  return other != nullptr && other->Status == Status && other->Code == Code;
}

std::string SerializableError::Error() const {
  return Stack.empty() ? Code + ": " + Details : Stack;
}

SerializableError ToSerializableError(const morva::Error& err) {
  SerializableError out;
  if (const APIError* api = err.AsAPI()) {
    out.Status = api->Status;
    out.Code = api->Code;
    out.Id = api->Id;
    out.Raw = api->Raw;
    out.Details = fmt::format("{}; {} on {}", api->Details, api->Method, api->Url);
  } else if (const MorvaError* coded = err.AsMorva()) {
    out.Code = coded->Code;
    out.Description = coded->Description;
    out.Details = coded->Details;
    out.Id = "ZEPHKIT_" + coded->Code;
  } else {
    out.Code = "OTHER_ERROR";
    out.Id = "ZEPHKIT_OTHER_ERROR";
    out.Details = err.Text();
  }
  out.Stack = err.Text();
  if (err.HasTrace()) {
    std::string frames = err.RenderFrames();
    if (!frames.empty()) out.Stack += "\n" + frames;
  }
  return out;
}

std::optional<SerializableError> ToSerializableError(const std::optional<morva::Error>& err) {
  if (!err) return std::nullopt;
  return ToSerializableError(*err);
}

}  // namespace morva::utils

namespace morva {

using detail::ErrorNode;
using detail::PlainError;
using detail::TraceWrapper;

Error::Error(utils::MorvaError e)
    : node_(std::make_shared<const ErrorNode>(ErrorNode{std::move(e)})) {}

Error::Error(utils::APIError e)
    : node_(std::make_shared<const ErrorNode>(ErrorNode{std::move(e)})) {}

Error Error::Plain(std::string text) {
  return Error(std::make_shared<const ErrorNode>(ErrorNode{PlainError{std::move(text)}}));
}

Error Error::Wrap(Error e) {
  if (e.HasTrace()) return e;
  // Raw frames only; names are resolved when the trace is rendered. The frames
  // of the wrapping helpers themselves are dropped then.
  boost::stacktrace::stacktrace frames;
  return Error(std::make_shared<const ErrorNode>(ErrorNode{TraceWrapper{std::move(e), std::move(frames)}}));
}

Error Error::Errorf(std::string text) { return Wrap(Plain(std::move(text))); }

std::string Error::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PlainError>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, TraceWrapper>) {
          return v.inner.Text();
        } else {
          return v.Error();
        }
      },
      node_->value);
}

const Error* Error::Unwrap() const {
  if (const auto* w = std::get_if<TraceWrapper>(&node_->value)) return &w->inner;
  return nullptr;
}

bool Error::HasTrace() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (std::holds_alternative<TraceWrapper>(e->node_->value)) return true;
  }
  return false;
}

const utils::MorvaError* Error::AsMorva() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (const auto* m = std::get_if<utils::MorvaError>(&e->node_->value)) return m;
  }
  return nullptr;
}

const utils::APIError* Error::AsAPI() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (const auto* a = std::get_if<utils::APIError>(&e->node_->value)) return a;
  }
  return nullptr;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->node_ == target.node_) return true;
    if (const auto* m = std::get_if<utils::MorvaError>(&e->node_->value)) {
      if (m->Is(target)) return true;
    } else if (const auto* a = std::get_if<utils::APIError>(&e->node_->value)) {
      if (a->Is(target)) return true;
    }
  }
  return false;
}

bool Error::Is(const utils::MorvaError& target) const {
  const utils::MorvaError* m = AsMorva();
  return m != nullptr && m->Code == target.Code;
}

bool Error::Is(const utils::APIError& target) const {
  const utils::APIError* a = AsAPI();
  return a != nullptr && a->Status == target.Status && a->Code == target.Code;
}

namespace {
bool isWrappingHelper(std::string_view name) {
  for (std::string_view helper : {"morva::Error::Wrap", "morva::Error::Errorf", "morva::Fail", "morva::Forward"}) {
    if (name.starts_with(helper)) return true;
  }
  return false;
}
// "ns::(anonymous namespace)::f(int) const" -> "ns::(anonymous namespace)::f"
void stripArguments(std::string& name) {
  std::size_t end = name.size();
  if (name.ends_with(" const")) end -= 6;
  if (end == 0 || name[end - 1] != ')') return;
  int depth = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      return;
    }
  }
}
}  // namespace

std::string Error::RenderFrames() const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (const auto* w = std::get_if<TraceWrapper>(&e->node_->value)) {
      std::string out;
      bool leading = true;
      for (const auto& frame : w->frames) {
        detail::FrameName named = detail::NameFrame(frame.address());
        // Strip argument lists so the rendering reads "file:line function()".
        stripArguments(named.Function);
        if (leading && isWrappingHelper(named.Function)) continue;
        leading = false;
        if (!out.empty()) out += '\n';
        out += fmt::format("{}:{} {}()", named.File, named.Line, named.Function);
      }
      return out;
    }
  }
  return {};
}

}  // namespace morva

namespace morva::detail {
namespace {

// Names code addresses for the whole process with one libbacktrace state.
// Boost's frame API keeps a state per thread and never frees it: tens of MB
// for every thread that ever rendered a trace, and a first rendering on each
// new thread that reads the debug information again. This state is made once,
// for concurrent use; the lookups still take a lock, because libbacktrace's
// allocator drops (leaks) memory freed while another thread holds it. Names
// are kept per address: the addresses are return addresses in the process's
// code, so the table is bounded by the code, and errors raised again and
// again on many threads read it under a shared lock.
class Symbolizer {
 public:
  static Symbolizer& Process() {
    static auto* symbolizer = new Symbolizer();  // lives until the process ends, as its state must
    return *symbolizer;
  }

  // As Boost's frame API names a frame: file, line and function from the
  // debug information (the last of the inlined frames libbacktrace reports,
  // which is the function the code belongs to), then the function's name
  // from the symbol table when it has one; the name demangled.
  FrameName Name(const void* address) {
    if (address == nullptr || state_ == nullptr) return {};
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    {
      std::shared_lock seen(namedMu_);
      if (auto it = named_.find(pc); it != named_.end()) return it->second;
    }
    FrameName out;
    {
      std::lock_guard guard(stateMu_);
      backtrace_pcinfo(state_, pc, &onLine, &onError, &out);
      backtrace_syminfo(state_, pc, &onSymbol, &onError, &out);
    }
    if (!out.Function.empty()) out.Function = boost::core::demangle(out.Function.c_str());
    std::lock_guard keep(namedMu_);
    return named_.try_emplace(pc, std::move(out)).first->second;
  }

 private:
  // No file name: libbacktrace finds the executable itself, and the shared
  // libraries through the loader.
  Symbolizer() : state_(backtrace_create_state(nullptr, /*threaded=*/1, &onError, nullptr)) {}

  static int onLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& out = *static_cast<FrameName*>(data);
    if (file != nullptr) out.File = file;
    if (function != nullptr) out.Function = function;
    out.Line = static_cast<std::size_t>(line);
    return 0;  // go on to the enclosing frames of inlined code
  }
  static void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    if (symbol != nullptr) static_cast<FrameName*>(data)->Function = symbol;
  }
  // No debug information or symbols for an address: it stays unnamed.
  static void onError(void*, const char*, int) {}

  std::mutex stateMu_;
  backtrace_state* state_;
  std::shared_mutex namedMu_;
  std::unordered_map<std::uintptr_t, FrameName> named_;
};

}  // namespace

FrameName NameFrame(const void* address) { return Symbolizer::Process().Name(address); }

}  // namespace morva::detail
