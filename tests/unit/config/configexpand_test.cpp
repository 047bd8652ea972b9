/*
 * Checks the references allowed in config values, first as plain text through Expand, then inside
 * YAML through Decode. Expand replaces environment and file references in one pass or returns an
 * error. Decode applies this to values but not to keys, lets the expanded text decide the type of
 * an unquoted value, and adds the line number to expansion errors. A small record type stands in
 * for the real configuration where only typing matters.
 */
#include "config/configexpand.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config.hpp"
#include "support/env.hpp"

namespace hl::config {
namespace {

TEST(Expand, Grammar) {
  test::EnvScope env;
  env.set("X", "1");
  env.set("Y", "2");
  env.set("EMPTY", "");
  env.unset("MISSING");
  // A reference ends at the first closing brace and its default starts at the first ":-". So
  // "${MISSING:-a:-b}" yields "a:-b", and in the last row the default is "$${Y" with the final
  // brace left over as ordinary text. A dollar sign that starts neither "$$" nor "${" stays as it
  // is.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"price$$5", "price$5"},
      {"cost $5", "cost $5"},
      {"ends in $", "ends in $"},
      {"a${X}b${Y}c", "a1b2c"},
      {"${MISSING:-fallback}", "fallback"},
      {"${EMPTY:-used}", "used"},
      {"${MISSING:-}", ""},
      {"${X:-a:-b}", "1"},
      {"${MISSING:-a:-b}", "a:-b"},
      {"$${X}", "${X}"},
      {"${MISSING:-$${Y}}", "$${Y}"},  // substitutions are never scanned again
  };
  for (const auto& c : cases) {
    auto r = Expand(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Expand, Errors) {
  test::EnvScope env;
  env.unset("MISSING");
  env.set("EMPTY", "");
  // A name may not be empty, start with a digit or contain a dot. "${A${B}}" is quoted without its
  // last brace because the reference already ended at the first one.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a${X", R"(unterminated ${ in "a${X" (write $$ for a literal $))"},
      {"${file:}", "${file:} needs a path"},
      {"${MISSING}", "environment variable MISSING is not set (or empty) and ${MISSING} has no :-default"},
      {"${EMPTY}", "environment variable EMPTY is not set (or empty) and ${EMPTY} has no :-default"},
      {"${A${B}}", "invalid reference ${A${B} (write $$ for a literal $)"},
      {"${}", "invalid reference ${} (write $$ for a literal $)"},
      {"${1X}", "invalid reference ${1X} (write $$ for a literal $)"},
      {"${A.B}", "invalid reference ${A.B} (write $$ for a literal $)"},
      {"${:-x}", "invalid reference ${:-x} (write $$ for a literal $)"},
      {"${file:/no/such/hub_token}", "${file:/no/such/hub_token}: open /no/such/hub_token: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Expand(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().msg, c.want);
  }
}

// One trailing "\r\n", "\n" or "\r" is dropped, so "tok\n\n" keeps a newline. A ":-" inside the
// file is content and does not start a default.
TEST(Expand, FileContentsLoseOneLineEnding) {
  test::TempDir dir;
  struct Case {
    const char* contents;
    const char* want;
  } cases[] = {{"tok\r\n", "tok"}, {"tok\n\n", "tok\n"}, {"tok", "tok"}, {"tok\r", "tok"}, {"a:-b\n", "a:-b"}};
  for (const auto& c : cases) {
    auto path = dir.write("secret", c.contents);
    // A failed expansion turns into "?", which matches no row and so shows up as a mismatch.
    EXPECT_EQ(Expand("${file:" + path + "}").value_or("?"), c.want);
  }
}

// The defaults differ from the values the tests load, so a field that was left alone can be told
// from one that was written.
struct Typed {
  int64_t Port = 1;
  bool Flag = false;
  std::string Text = "default";
};

}  // namespace
}  // namespace hl::config

namespace hl {
// A specialisation has to be declared in a namespace enclosing the primary template, so hl::config
// is closed and reopened around it. It must also come before the first Decode into Typed.
template <>
struct Record<config::Typed> {
  using T = config::Typed;
  static constexpr auto fields =
      std::make_tuple(field("port", &T::Port), field("flag", &T::Flag), field("text", &T::Text));
};
}  // namespace hl

namespace hl::config {
namespace {

TEST(Decode, ExpandedPlainValuesAreTypedAgain) {
  test::EnvScope env;
  env.set("PORT", "9000");
  env.unset("MISSING");
  env.set("KEY", "k");

  Typed t;
  // PORT holds text, but the unquoted result is read as YAML again, so "9000" fits an integer and
  // "true" a boolean.
  ASSERT_TRUE(Decode("port: ${PORT}\nflag: ${FLAG:-true}\ntext: ${MISSING:-}\n", t));
  EXPECT_EQ(t.Port, 9000);
  EXPECT_TRUE(t.Flag);
  EXPECT_EQ(t.Text, "default");  // empty plain result is null: the default stays

  Typed q;
  ASSERT_TRUE(Decode("text: \"${MISSING:-}\"\n", q));
  EXPECT_EQ(q.Text, "");  // quoted: the empty text
  // A block scalar counts as text like a quoted one: the digits are not turned into a number, and
  // the line ending stays.
  ASSERT_TRUE(Decode("text: |\n  ${PORT}\n", q));
  EXPECT_EQ(q.Text, "9000\n");

  // Quotes keep the expanded value a string, which an integer field refuses.
  auto quotedInt = Decode("port: \"${PORT}\"\n", q);
  ASSERT_FALSE(quotedInt);
  EXPECT_NE(quotedInt.error().msg.find("cannot unmarshal !!str `9000` into int64"), std::string::npos);

  // Keys are never expanded; values under unknown keys still are, and fail the load.
  Typed k;
  // KEY is set to "k", yet the key stays the literal "${KEY}", matches no field and is skipped.
  ASSERT_TRUE(Decode("${KEY}: 5\ntext: x\n", k));
  EXPECT_EQ(k.Text, "x");
  auto unknown = Decode("text: x\nother:\n  deep: ${MISSING}\n", k);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().msg,
            "config line 3: environment variable MISSING is not set (or empty) and ${MISSING} has no :-default");
}

// Decode names the key instead of showing its value when a reference in a secret is broken. The
// rows cover quoted and unquoted values, at the top level and inside a list.
TEST(Decode, SecretValuesAreNeverQuotedInFailures) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"name: x\nprivate_key_hex: \"s3cret${oops\"\n",
       "config line 2: unterminated ${ in the value of private_key_hex (write $$ for a literal $)"},
      {"accounts:\n  - account_id: a\n    private_key_hex: s3cret${bad name}\n",
       "config line 3: invalid reference in the value of private_key_hex (write $$ for a literal $)"},
      {"corvane_api_key: s3cret${oops\n",
       "config line 1: unterminated ${ in the value of corvane_api_key (write $$ for a literal $)"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    auto r = Decode(c.yaml, cfg);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().msg, c.want);
    // Looks for the secret itself, so the rule still holds if the expected wording above is
    // changed.
    EXPECT_EQ(r.error().msg.find("s3cret"), std::string::npos);
  }
  // Other keys still quote their value, which is no secret.
  Typed t;
  EXPECT_EQ(Decode("text: \"ab${oops\"\n", t).error().msg,
            "config line 1: unterminated ${ in \"ab${oops\" (write $$ for a literal $)");
}

TEST(Decode, DocumentsAndStructure) {
  Typed t;
  EXPECT_EQ(Decode("", t).error().msg, "EOF");
  EXPECT_EQ(Decode("# only a comment\n", t).error().msg, "EOF");
  ASSERT_TRUE(Decode("port: 3\n---\nport: [broken\n", t));  // later documents are ignored
  EXPECT_EQ(t.Port, 3);

  // A repeated key is an error and does not let the last value win; the message gives both lines.
  auto dup = Decode("port: 1\ntext: a\nport: 2\n", t);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().msg, R"(yaml: line 3: mapping key "port" already defined at line 1)");

  EXPECT_FALSE(Decode("port: [1\n", t));         // syntax error
  EXPECT_FALSE(Decode("flag: maybe\n", t));      // not a boolean
  EXPECT_FALSE(Decode("port: 1.5\n", t));        // not a whole number
  EXPECT_FALSE(Decode("text: {a: 1}\n", t));     // a mapping is no text

  // The anchor sits under an unknown key, which is skipped as a field but can still be referred
  // to. An unquoted 12 is accepted for a text field and keeps its digits.
  Typed a;
  ASSERT_TRUE(Decode("base: &b 7\nport: *b\nflag: yes\ntext: 12\n", a));
  EXPECT_EQ(a.Port, 7);
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.Text, "12");

  // Reads from a stream into the record already filled above, so Port changes from 7 to 11.
  std::istringstream in("port: 11\n");
  ASSERT_TRUE(DecodeReader(in, "stream", a));
  EXPECT_EQ(a.Port, 11);
}

}  // namespace
}  // namespace hl::config
