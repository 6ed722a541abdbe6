/*
 * Checks how errors gain context and how they print. Trace wraps an error with a stack, Wrap puts
 * a context in front of its text, and both keep the original reachable through Cause. Format and
 * the fmt support render the result by verb, with Quote covering the escaping rules.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace varnix::errors {
namespace {

// Kept out of line so that the function has its own stack frame, whose name the verbose format
// test looks for.
__attribute__((noinline)) Error FailDeepInside() {
  return Trace(Error("disk full"));
}

TEST(Errors, TraceKeepsTheTextAndTheCause) {
  Error plain("disk full");
  Error traced = Trace(plain);
  EXPECT_EQ(traced.Text(), "disk full");
  ASSERT_NE(traced.Cause(), nullptr);
  EXPECT_EQ(traced.Cause()->Text(), "disk full");
  ASSERT_NE(traced.StackTrace(), nullptr);
  EXPECT_FALSE(traced.StackTrace()->Addresses().empty());
}

TEST(Errors, TraceTwiceKeepsTheFirstStack) {
  Error once = Trace(Error("x"));
  Error twice = Trace(once);
  // Equal pointers show that the second Trace keeps the existing stack and adds no further layer
  // of cause.
  EXPECT_EQ(twice.StackTrace(), once.StackTrace());
  EXPECT_EQ(twice.Cause(), once.Cause());
}

TEST(Errors, TraceOfSuccessIsSuccess) {
  // Trace also takes a Result, and one that holds a value passes through with that value.
  Result<int> ok = 7;
  EXPECT_EQ(*Trace(ok), 7);
}

TEST(Errors, VerboseFormatListsTheWrappingCallerWithFileAndLine) {
  Error err = FailDeepInside();
  std::string text = Format(err, "+v");
  EXPECT_TRUE(text.starts_with("disk full\n")) << text;
  // The first frame is the function that called Trace, not Trace itself.
  auto first_frame = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(first_frame.starts_with("varnix::errors::(anonymous namespace)::FailDeepInside()"))
      << text;
  EXPECT_NE(text.find("\n\t"), std::string::npos);
  EXPECT_NE(text.find("errors_test.cpp:"), std::string::npos) << text;
}

TEST(Errors, VerbsTable) {
  Error err = Trace(Error("say \"hi\"\n\tnow\\"));
  struct Case {
    const char* verb;
    std::string want;
  } cases[] = {
      {"s", "say \"hi\"\n\tnow\\"},
      {"v", "say \"hi\"\n\tnow\\"},
      {"q", R"("say \"hi\"\n\tnow\\")"},
  };
  // Verbs s and v give the raw text; q adds quotes and escapes the quotes, newline, tab and
  // backslash.
  for (const auto& c : cases) EXPECT_EQ(Format(err, c.verb), c.want) << c.verb;
  EXPECT_EQ(fmt::format("{:q}", err), R"("say \"hi\"\n\tnow\\")");
  EXPECT_EQ(fmt::format("{}", Error("plain")), "plain");
}

TEST(Errors, QuoteEscapesControlBytesAndKeepsUtf8) {
  // The literal is split because "\x01b" would read the b as another hex digit. The length of 4
  // counts a, the byte 1, b and the byte 7f.
  EXPECT_EQ(Quote(std::string("a\x01"
                              "b\x7f",
                              4)),
            R"("a\x01b\x7f")");
  EXPECT_EQ(Quote("账户"), "\"账户\"");
}

TEST(Errors, WrapPrefixesTheContext) {
  Error err = Error::Wrap("get clash version", Error("connection refused"));
  EXPECT_EQ(err.Text(), "get clash version: connection refused");
  EXPECT_EQ(err.Cause()->Text(), "connection refused");
}

TEST(Errors, HttpErrorKeepsStatusUntilTraced) {
  Error http = Error::Http(400, "Syntax error");
  EXPECT_EQ(http.HttpStatus(), 400);
  EXPECT_EQ(http.Text(), "code=400, message=Syntax error");
  // The status belongs to the HTTP error itself and isn't carried to the wrapper, so read it
  // before tracing or from the cause.
  EXPECT_FALSE(Trace(http).HttpStatus().has_value());
}

TEST(Errors, FromErrnoReadsLikeASystemError) {
  // The text has the form operation, path, reason, with the reason in lower case.
  EXPECT_EQ(FromErrno("open", "/x", ENOENT).Text(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace varnix::errors
