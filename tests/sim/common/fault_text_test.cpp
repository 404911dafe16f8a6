// Fault texts: how "KIND[,key=value]..." splits, and which numbers it takes.
#include <gtest/gtest.h>

#include <string>

#include "sim_pty/fault_text.h"

namespace {

enum class Kind { Quiet, Loud };
constexpr sim::Named<Kind> kKinds[] = {{"quiet", Kind::Quiet}, {"loud", Kind::Loud}};

TEST(FaultText, SplitsTheKindAndEachItemAtItsFirstEquals) {
  Kind kind = Kind::Quiet;
  sim::FaultItems items;
  std::string error;
  // Only the first '=' of an item separates key from value, so "text=a=b c" yields the value "a=b
  // c", and blanks stay in it.
  ASSERT_TRUE(sim::readFaultText("loud,text=a=b c,delay=5", kKinds, kind, items, error)) << error;
  EXPECT_EQ(kind, Kind::Loud);
  EXPECT_EQ(items, (sim::FaultItems{{"text", "a=b c"}, {"delay", "5"}}));
  EXPECT_EQ(sim::nameOf(kKinds, Kind::Loud), "loud");
}

TEST(FaultText, RefusesUnknownKindsAndItemsWithoutAValue) {
  // In order: no kind, an unknown kind, an empty item after the comma, an item without '=', and an
  // empty item between two good ones. The kind must stay untouched even where "loud" itself was
  // recognised.
  for (const char* text : {"", "shout", "loud,", "loud,delay", "loud,delay=5,,count=1"}) {
    Kind kind = Kind::Quiet;
    sim::FaultItems items;
    std::string error;
    EXPECT_FALSE(sim::readFaultText(text, kKinds, kind, items, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(kind, Kind::Quiet) << text;
  }
}

TEST(FaultText, NumbersAreUnsignedDecimalOrHexadecimalWithinTheirLimit) {
  struct {
    const char* text;
    bool ok;
    unsigned long value;
  } cases[] = {
      {"0", true, 0},
      {"255", true, 255},
      {"0xff", true, 255},
      {"0XfF", true, 255},
      {"256", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"", false, 0},
      {"5ms", false, 0},
      {"0x", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // 7 is no expected result of any case, so finding it afterwards shows that a refused text left
    // the output alone. The limit 255 is inclusive: "255" passes and "256" does not.
    unsigned long v = 7;
    EXPECT_EQ(sim::parseNumber(c.text, 255, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
  }
}

}  // namespace
