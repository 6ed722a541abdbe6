// The run's controller goes into the profile's text, replacing any the profile names, without the
// daemon building a document from the caller's YAML.
#include "daemon/core_profile.h"

#include <gtest/gtest.h>

namespace varnix::daemon {
namespace {

// The comparison covers the whole written text, so this must agree with the port 9090 and the
// secret that the table test passes in.
constexpr const char* kController = "external-controller: 127.0.0.1:9090\nsecret: \"s3cret\"\n";

// A removed key takes its whole value with it, whether that is an indented line, a block scalar or
// a list starting at column zero. Keys are compared whole and at the top level: "secrets",
// "secret-key" and the "secret" inside a proxy stay. A missing final newline is added, since the
// controller lines would otherwise join the last one.
TEST(WithController, ReplacesTheProfilesControllerKeys) {
  struct Case {
    const char* profile;
    const char* kept;
  } cases[] = {
      {"", ""},
      {"mode: rule\n", "mode: rule\n"},
      {"mode: rule", "mode: rule\n"},
      {"secret: old\nmode: rule\n", "mode: rule\n"},
      {"\"secret\": old\n'external-controller': 0.0.0.0:80\nmode: rule\n", "mode: rule\n"},
      {"external-controller:\n  0.0.0.0:80\n\n# note\nsecret: |\n  a\n  b\nrules:\n- "
       "MATCH,DIRECT\n",
       "# note\nrules:\n- MATCH,DIRECT\n"},
      {"secret:\n- a\n- b\nmode: rule\n", "mode: rule\n"},
      {"secrets: kept\nsecret-key: kept\nproxies:\n  - {name: a, secret: kept}\n",
       "secrets: kept\nsecret-key: kept\nproxies:\n  - {name: a, secret: kept}\n"},
      {"# comment\n%YAML 1.2\n---\nmode: rule\n", "# comment\nmode: rule\n"},
      {"mode: rule\r\nsecret: old\r\n", "mode: rule\r\n"},
  };
  for (const auto& c : cases) {
    auto written = WithController(c.profile, 9090, "s3cret");
    ASSERT_TRUE(written) << c.profile << ": " << written.error().Text();
    EXPECT_EQ(*written, std::string(c.kept) + kController) << c.profile;
  }
}

// Written raw, the newline in this secret would start a second top-level "secret" key. The
// double-quoted form turns it into \x0a and puts a backslash before the quote and the backslash.
TEST(WithController, TheSecretIsOneQuotedScalarWhateverItHolds) {
  auto written = WithController("", 9090, "a\"b\\c\nsecret: x");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            "external-controller: 127.0.0.1:9090\nsecret: \"a\\\"b\\\\c\\x0asecret: x\"\n");
}

TEST(WithController, WhatIsNoBlockMappingIsRefused) {
  // Block keys appended to a flow collection, a list or an indented mapping would not belong to
  // the same mapping, and after "---" or "..." they would fall into another document.
  for (const char* profile : {"{mode: rule}", "[1, 2]", "- a\n", "  mode: rule\n",
                              "mode: rule\n---\nsecret: x\n", "mode: rule\n...\n"}) {
    auto written = WithController(profile, 9090, "s3cret");
    ASSERT_FALSE(written) << profile;
    EXPECT_EQ(written.error().HttpStatus(), 400);
    EXPECT_TRUE(written.error().HttpMessage().starts_with("the profile must be one YAML mapping"))
        << written.error().HttpMessage();
  }
}

}  // namespace
}  // namespace varnix::daemon
