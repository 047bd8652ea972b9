#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

namespace hl {

struct Inner {
  std::string Name;
  bool operator==(const Inner&) const = default;
};
template <>
struct Record<Inner> {
  static constexpr auto fields = std::make_tuple(field("name", &Inner::Name));
};

struct Sample {
  std::string ID;
  int64_t Count = 0;
  double Qty = 0;
  bool Flag = false;
  std::optional<std::string> Cloid;
  std::string Note;
  double Px = 0;
  RawJson Payload;
  std::map<std::string, JsonValue, std::less<>> Meta;
  std::vector<Inner> Items;
  std::optional<Inner> Extra;
  std::string Upper;
};
template <>
struct Record<Sample> {
  using T = Sample;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::ID), field("count", &T::Count, kOmitEmpty), field("qty", &T::Qty), field("flag", &T::Flag, kOmitEmpty),
      field("cloid", &T::Cloid, kOmitEmpty), field("note", &T::Note, kOmitEmpty), field("px", &T::Px, kQuoted),
      field("payload", &T::Payload), field("meta", &T::Meta, kOmitEmpty), field("items", &T::Items, kOmitEmpty),
      field("extra", &T::Extra, kOmitEmpty), field("NOTE", &T::Upper, kOmitEmpty));
};

namespace {

std::string floatText(double v) {
  std::string s;
  EXPECT_TRUE(json::appendFloat(s, v));
  return s;
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e-7, "1e-7"},     {0.000001, "0.000001"}, {12.5, "12.5"}, {3, "3"},
      {1e21, "1e+21"},    {1e20, "100000000000000000000"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e-9, "-1.5e-9"}, {1.25e-10, "1.25e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.v), c.want) << c.want;
  std::string s;
  EXPECT_FALSE(json::appendFloat(s, NAN));
  EXPECT_FALSE(json::appendFloat(s, INFINITY));
}

// Short decimals take a quicker path than the general shortest-digits search; both must
// write the same text. The reference is the standard library's shortest fixed form.
TEST(JsonWrite, ShortDecimalsMatchTheShortestForm) {
  auto reference = [](double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  std::mt19937_64 rng(20261214);
  std::vector<double> values = {64000.5, 0.1234, 19.1234, 1e-6, 1.5e-6, 999999999999999.0, 1e15 - 0.5,
                                123456789012345e-20, 0.30000000000000004, 100, 0.000999, 2.675, 1.005};
  for (int i = 0; i < 200000; ++i) {
    // Decimals of 1 to 17 digits at every scale the fixed form covers, and raw bit patterns.
    const auto digits = static_cast<int>(rng() % 17) + 1;
    const auto m = static_cast<double>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    const auto scale = static_cast<int>(rng() % 28) - 6;
    values.push_back((i % 2 ? -1 : 1) * m / std::pow(10.0, scale));
    values.push_back(std::bit_cast<double>((rng() % 91 + 1003) << 52 | (rng() >> 12)));  // 2^-20 to 2^70
  }
  for (double v : values) {
    if (v == 0 || std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) continue;
    ASSERT_EQ(floatText(v), reference(v)) << std::hexfloat << v;
  }
}

TEST(JsonWrite, NonFiniteFailsTheEncoding) {
  Sample x;
  x.Qty = INFINITY;
  auto r = json::encode(x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, json::kUnsupportedValue);
}

TEST(JsonWrite, Escaping) {
  std::string s;
  json::appendString(s, "<a> & \"b\"\\\n\x01 \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 bad\xff");
  EXPECT_EQ(s, R"("\u003ca\u003e \u0026 \"b\"\\\n\u0001 \u2028\u2029 )" "caf\xc3\xa9" R"( bad\ufffd")");
}

TEST(JsonWrite, FieldOrderOmissionAndSortedMaps) {
  Sample x;
  x.ID = "o1";
  x.Qty = 0.5;
  x.Px = 101.25;
  EXPECT_EQ(*json::encode(x), R"({"id":"o1","qty":0.5,"px":"101.25","payload":null})");

  x.Cloid = "";  // present but empty: written
  x.Count = 2;
  x.Payload.text = R"({"k":[1,2]})";
  x.Meta = {{"zeta", JsonValue(1.5)}, {"alpha", JsonValue(int64_t{123456789012345})}, {"mid", JsonValue("x>y")}};
  x.Items = {{"a"}};
  EXPECT_EQ(*json::encode(x),
            R"({"id":"o1","count":2,"qty":0.5,"cloid":"","px":"101.25","payload":{"k":[1,2]},)"
            R"("meta":{"alpha":123456789012345,"mid":"x\u003ey","zeta":1.5},"items":[{"name":"a"}]})");
}

TEST(JsonRead, KeysTypesAndRawPassThrough) {
  auto r = json::decodeAs<Sample>(
      R"({"ID":"a","Id":"b","id":"c","QTY":2,"unknown":{"deep":[1,{"x":2}]},"px":"0.00012","payload":{"a": [1, 2]},)"
      R"("meta":{"n":1e2,"s":"t","b":true,"z":null,"o":{"q":1.50}},"items":[{"name":"i"}],"extra":null,"note":"lower"})");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->ID, "c");  // an exact key wins over case-folded ones, whatever their order
  EXPECT_EQ(r->Qty, 2);
  EXPECT_EQ(r->Px, 0.00012);
  EXPECT_EQ(r->Payload.text, R"({"a": [1, 2]})");
  EXPECT_EQ(r->Note, "lower");  // "note" matches the exact key, not "NOTE"
  EXPECT_EQ(r->Upper, "");
  EXPECT_EQ(r->Meta.at("n"), JsonValue(100.0));  // every meta number is a float
  std::string meta;
  json::write(meta, r->Meta);
  EXPECT_EQ(meta, R"({"b":true,"n":100,"o":{"q":1.5},"s":"t","z":null})");
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_FALSE(r->Extra);

  // A scalar raw value has no container to take the error from: every kind must pass.
  for (std::string scalar : {R"("text")", "12.5e1", "true", "null", "-0"}) {
    auto r = json::decodeAs<Sample>(R"({"payload":)" + scalar + " }");
    ASSERT_TRUE(r) << scalar;
    EXPECT_EQ(r->Payload.text, scalar);
  }
}

TEST(JsonRead, WrongTypeFailsTheWholeRecord) {
  const char* bad[] = {
      R"({"id":"x","qty":"1.5"})",   // a number given as text
      R"({"id":7})",                 // text given as a number
      R"({"count":1.5})",            // an integer field given a fraction
      R"({"px":1.5})",               // a quoted number given bare
      R"({"px":"abc"})",             // a quoted number that is no number
      R"({"items":{"name":"x"}})",   // a list given an object
      R"({"flag":"true"})",
      R"(["not","an","object"])",
      R"({"id":"x"} trailing)",
      R"({"id":"x")",
  };
  for (const char* in : bad) EXPECT_FALSE(json::decodeAs<Sample>(in)) << in;
}

}  // namespace
}  // namespace hl
