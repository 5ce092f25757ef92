/*
 * Tests the error types. MorvaError texts come from a registry of unique codes, and Error::Wrap
 * layers are matched through. APIError matches on status plus code, and errors convert to the
 * serializable form. The trace tests check that the call trace is captured where an error is
 * raised. They also check that detail::NameFrame names frames as Boost does, and that one error's
 * Stack renders the same from many threads.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/stacktrace.hpp>
#include <string>
#include <thread>
#include <vector>

#include "utils/errors.hpp"
#include "utils/validators.hpp"

namespace morva::utils {
namespace {

TEST(MorvaErrorText, FieldsAppearOnlyWhenSet) {
  struct Case {
    MorvaError err;
    const char* text;
  } cases[] = {
      {{"CODE", "", ""}, "CODE"},
      {{"CODE", "", "d"}, "CODE : d"},
      {{"CODE", "desc", ""}, "CODE - desc"},
      {{"CODE", "desc", "d"}, "CODE - desc : d"},
  };
  // Separators follow which fields are set: " - " comes before a description and " : " before
  // details, and an empty field brings neither.
  for (const auto& c : cases) EXPECT_EQ(c.err.Error(), c.text);
}

TEST(MorvaErrorMatch, SeesThroughWrappersAndKeepsFirstTrace) {
  // A second Wrap keeps the trace of the first, so both render the same frames. Matching reaches
  // the code through both layers, whichever side calls Is.
  Error once = Error::Wrap(ErrorInvalidUUID.AddDetails("x"));
  Error twice = Error::Wrap(once);
  EXPECT_TRUE(twice.Is(ErrorInvalidUUID));
  EXPECT_TRUE(twice.Is(Error(ErrorInvalidUUID)));
  EXPECT_TRUE(Error(ErrorInvalidUUID).Is(twice));
  EXPECT_FALSE(twice.Is(ErrorInvalidUUIDSlice));
  EXPECT_EQ(twice.Text(), "INVALID_UUID - invalid UUID : x");
  EXPECT_EQ(twice.RenderFrames(), once.RenderFrames());
  EXPECT_TRUE(twice.HasTrace());
  EXPECT_EQ(twice.Unwrap()->Text(), once.Unwrap()->Text());
}

TEST(MorvaErrorDeath, AddDetailsTwiceStops) {
  // AddDetails on an error that already has details ends the process with this message.
  EXPECT_DEATH((void)ErrorNotUnique.AddDetails("a").AddDetails("b"), "Cannot re-add details to an error");
}

TEST(MorvaErrorDeath, DuplicateCodeStops) {
  // INVALID_UUID is already registered (see the registry test below), so registering the code
  // again aborts.
  EXPECT_DEATH((void)NewMorvaError("INVALID_UUID", "again"), "Duplicate error: INVALID_UUID");
}

TEST(APIErrorText, OnlyNonEmptyFields) {
  // Status is always printed; the other fields follow in the order code, id, details, URL, method,
  // raw, each only when non-empty.
  EXPECT_EQ(APIError{}.Error(), "API Error: status: 0");
  APIError full{404, "http://u", "GET", "C", "I", "D", "R"};
  EXPECT_EQ(full.Error(), "API Error: status: 404; code: C; id: I; details: D; URL: http://u; Method: GET; raw: R");
  APIError some{500, "", "", "", "", "D", ""};
  EXPECT_EQ(some.Error(), "API Error: status: 500; details: D");
}

TEST(APIErrorMatch, StatusAndCodeOnly) {
  Error err = Error::Wrap(APIError{403, "u", "GET", "NOT_AUTHENTICATED", "id", "d", "raw"});
  // Matching needs both status and code equal; id, details and raw are ignored, as the third case
  // shows with a different raw.
  EXPECT_FALSE(err.Is(Error(APIError{.Status = 403})));
  EXPECT_FALSE(err.Is(Error(APIError{.Status = 401, .Code = "NOT_AUTHENTICATED"})));
  EXPECT_TRUE(err.Is(Error(APIError{.Status = 403, .Code = "NOT_AUTHENTICATED", .Raw = "other"})));
  // An APIError and a MorvaError never match, whichever one calls Is.
  EXPECT_FALSE(err.Is(ErrorInvalidUUID));
  EXPECT_FALSE(Error(ErrorInvalidUUID).Is(err));
}

TEST(ToSerializableError, Conversions) {
  // No error in, no serializable error out.
  EXPECT_FALSE(ToSerializableError(std::optional<Error>{}).has_value());

  Error api = APIError{404, "http://h/p", "GET", "C", "ID", "d", "raw"};
  auto s = ToSerializableError(api);
  EXPECT_EQ(s.Status, 404);
  EXPECT_EQ(s.Code, "C");
  EXPECT_EQ(s.Id, "ID");
  EXPECT_EQ(s.Raw, "raw");
  EXPECT_EQ(s.Description, "");
  // Details joins the API details with "method on URL"; the Stack of an APIError equals its text.
  EXPECT_EQ(s.Details, "d; GET on http://h/p");
  EXPECT_EQ(s.Stack, api.Text());

  auto m = ToSerializableError(Error::Wrap(ErrorNotUnique.AddDetails("a")));
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.Code, "NOT_UNIQUE");
  // Id is the code with a fixed prefix added.
  EXPECT_EQ(m.Id, "ZEPHKIT_NOT_UNIQUE");
  EXPECT_EQ(m.Description, "not unique");
  EXPECT_EQ(m.Details, "a");
  EXPECT_EQ(m.Raw, "");
  // First line is the text, then one "file:line function()" line per frame.
  EXPECT_EQ(m.Stack.substr(0, m.Stack.find('\n')), "NOT_UNIQUE - not unique : a");
  EXPECT_NE(m.Stack.find('\n'), std::string::npos);
  EXPECT_NE(m.Stack.find("()"), std::string::npos);
  EXPECT_NE(m.Stack.back(), '\n');

  // A plain error becomes OTHER_ERROR with its text as Details, and its Stack is that text alone.
  auto p = ToSerializableError(Error::Plain("T"));
  EXPECT_EQ(p.Code, "OTHER_ERROR");
  EXPECT_EQ(p.Id, "ZEPHKIT_OTHER_ERROR");
  EXPECT_EQ(p.Details, "T");
  EXPECT_EQ(p.Description, "");
  EXPECT_EQ(p.Stack, "T");
}

TEST(Registry, FoundationCodesRegistered) {
  for (const char* code : {"INVALID_JWT", "INVALID_AUTH_CHALLENGE", "INVALID_UUID", "INVALID_UUID_SLICE", "NOT_UNIQUE",
                           "INVALID_AUTH_FACTOR_TYPE", "INVALID_AUTH_FACTOR_VALUE_EM", "INVALID_AUTH_FACTOR_VALUE_SMS"}) {
    EXPECT_TRUE(IsKnownErrorCode(code)) << code;
  }
}

// noinline keeps each function as its own frame, so the trace can name both.
[[gnu::noinline]] Result<int> failingInner() { return Fail(ErrorInvalidJWT.AddDetails("t")); }
[[gnu::noinline]] Result<int> failingOuter() {
  // The macro returns the failure as it is, so the trace stays the one captured in failingInner.
  MORVA_ASSIGN_OR_RETURN(int v, failingInner());
  return v + 1;
}

TEST(ErrorPropagation, TraceRecordedAtTheRaisingPlace) {
  auto r = failingOuter();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorInvalidJWT));
  const std::string frames = r.error().RenderFrames();
  const auto inner = frames.find("failingInner");
  ASSERT_NE(inner, std::string::npos) << frames;
  const auto outer = frames.find("failingOuter");
  ASSERT_NE(outer, std::string::npos) << frames;
  // Frames run innermost first, so the raising function appears before its caller.
  EXPECT_LT(inner, outer);

  // Stack: the text, then one "file:line function()" line per frame starting
  // at the raising function (the wrapping helpers are not shown), no final LF.
  const std::string stack = ToSerializableError(r.error()).Stack;
  std::vector<std::string> lines;
  // Splits on LF; the last piece is still taken when find gives npos, because substr then reads to
  // the end.
  for (std::size_t start = 0;;) {
    const std::size_t end = stack.find('\n', start);
    lines.push_back(stack.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << stack;
  EXPECT_EQ(lines[0], "INVALID_JWT - invalid JWT : t");
  // The second line is the raising function itself, not one of the error helpers.
  EXPECT_NE(lines[1].find("failingInner()"), std::string::npos) << stack;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(lines[i], R"(.*:[0-9]+ .*\(\))")) << lines[i];
  }
}

// The process-wide symbolizer names every frame as Boost's own frame API
// (one symbolizer per thread) named it before: function, file and line, for
// frames with debug information (this test), without (libc) and inlined code.
[[gnu::always_inline]] inline boost::stacktrace::stacktrace inlinedCapture() { return {}; }
// The always_inline capture is folded into nestedCapture, so the trace's first frame is
// nestedCapture, as checked further down.
[[gnu::noinline]] boost::stacktrace::stacktrace nestedCapture() { return inlinedCapture(); }

TEST(CallTrace, FramesNamedAsBoostNamesThem) {
  const boost::stacktrace::stacktrace trace = nestedCapture();
  ASSERT_GE(trace.size(), 3u);
  bool sawFile = false;
  bool sawSymbolOnly = false;
  for (const auto& frame : trace) {
    // For each address, the function, file and line from NameFrame must equal what Boost reports
    // for the same frame.
    const detail::FrameName named = detail::NameFrame(frame.address());
    EXPECT_EQ(named.Function, frame.name()) << frame.address();
    EXPECT_EQ(named.File, frame.source_file()) << frame.name();
    EXPECT_EQ(named.Line, frame.source_line()) << frame.name();
    // The trace must hold at least one frame with a source file and one with only a symbol, so
    // both naming paths are compared.
    sawFile = sawFile || !named.File.empty();
    sawSymbolOnly = sawSymbolOnly || (named.File.empty() && !named.Function.empty());
  }
  EXPECT_TRUE(sawFile);
  EXPECT_TRUE(sawSymbolOnly);
  EXPECT_NE(detail::NameFrame(trace[0].address()).Function.find("nestedCapture"), std::string::npos);
  // A null address yields an empty function name rather than a failure.
  EXPECT_EQ(detail::NameFrame(nullptr).Function, "");
}

// One error's Stack reads the same whichever thread renders it, and however
// many threads render at once.
TEST(CallTrace, StackIsTheSameOnEveryThread) {
  auto r = failingOuter();
  ASSERT_FALSE(r);
  const std::string here = ToSerializableError(r.error()).Stack;
  ASSERT_NE(here.find("failingInner()"), std::string::npos) << here;
  std::vector<std::string> elsewhere(8);
  std::vector<std::thread> threads;
  for (auto& out : elsewhere) {
    // Eight threads render the same error at once through a shared reference; each result must
    // equal the one rendered on the main thread.
    threads.emplace_back([&out, &r] { out = ToSerializableError(r.error()).Stack; });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : elsewhere) EXPECT_EQ(s, here);
}

}  // namespace
}  // namespace morva::utils
