/*
 * Checks validate() from both sides: settings that must be accepted, with the values they yield,
 * and a table of broken ones with the message each must give. The cases start from a default
 * RawArgs, which is valid by itself, so an error can come only from the fields a case changes.
 * Several rows break two fields at once to fix the order of the checks.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace korbench {
namespace {

TEST(Validate, DefaultsGiveTheStandardRun) {
  auto s = validate(RawArgs{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 2003);
  EXPECT_EQ(s->connections, 10u);
  EXPECT_EQ(s->queries, 100000u);
  EXPECT_EQ(s->size, 8u);
  EXPECT_FALSE(s->json);
  EXPECT_FALSE(s->testkey_count.has_value());
}

TEST(Validate, FirstFailingCheckNamesTheProblem) {
  struct Case {
    const char* name;
    std::function<void(RawArgs&)> edit;
    std::string_view error;
  };
  const Case cases[] = {
      {"port too large", [](RawArgs& r) { r.port = std::string("65536"); }, INVALID_PORT},
      {"negative port", [](RawArgs& r) { r.port = std::string("-1"); }, INVALID_PORT},
      {"empty port", [](RawArgs& r) { r.port = std::string(""); }, INVALID_PORT},
      {"port before connections",
       [](RawArgs& r) {
         // Both fields are bad, and the port's message must win because it is parsed first.
         r.port = std::string("x");
         r.connections = std::string("x");
       },
       INVALID_PORT},
      {"connections", [](RawArgs& r) { r.connections = std::string("ten"); }, BAD_CONNECTIONS},
      {"queries", [](RawArgs& r) { r.queries = std::string("1.5"); }, BAD_QUERIES},
      {"size", [](RawArgs& r) { r.size = std::string("-3"); }, BAD_SIZE},
      {"numbers before zero check",
       [](RawArgs& r) {
         // The zero alone would give ZERO_INPUT, but size is parsed before the zero check runs, so
         // its message comes out.
         r.connections = std::string("0");
         r.size = std::string("x");
       },
       BAD_SIZE},
      {"zero connections", [](RawArgs& r) { r.connections = std::string("0"); }, ZERO_INPUT},
      {"zero queries", [](RawArgs& r) { r.queries = std::string("0"); }, ZERO_INPUT},
      {"zero size", [](RawArgs& r) { r.size = std::string("+0"); }, ZERO_INPUT},
      {"zero queries with testkey",
       [](RawArgs& r) {
         // A valid testkey count does not lift the rule that queries must be non-zero.
         r.queries = std::string("0");
         r.testkey_count = std::string("5");
       },
       ZERO_INPUT},
      {"zero check before testkey count",
       [](RawArgs& r) {
         r.size = std::string("0");
         r.testkey_count = std::string("many");
       },
       ZERO_INPUT},
      {"testkey count", [](RawArgs& r) { r.testkey_count = std::string("many"); },
       BAD_TESTKEY_COUNT},
      {"negative testkey count", [](RawArgs& r) { r.testkey_count = std::string("-1"); },
       BAD_TESTKEY_COUNT},
  };
  for (const Case& c : cases) {
    // Built afresh for each row, so one row's edits cannot leak into the next.
    RawArgs raw;
    c.edit(raw);
    auto s = validate(raw);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

TEST(Validate, TestkeyCountZeroIsAccepted) {
  RawArgs raw;
  raw.testkey_count = std::string("0");
  // The leading '+' is accepted by the number parser, so this reads as 2004.
  raw.port = std::string("+2004");
  raw.json = true;
  auto s = validate(raw);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->testkey_count, std::optional<std::size_t>(0));
  EXPECT_EQ(s->port, 2004);
  EXPECT_TRUE(s->json);
}

}  // namespace
}  // namespace korbench
