// The control lines that every simulator program answers on its standard input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_pty/program.h"

namespace {

struct ControlCase {
  const char* name;
  const char* input;
  bool quit;                     // serveControlLines saw "quit"
  const char* output;            // what it printed
  std::vector<std::string> got;  // what the "fault" control received, in order
};

class ControlLines : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlLines, ReachTheirControlWithTheWholeRestOfTheLine) {
  const auto& c = GetParam();
  std::vector<std::string> got;
  const std::vector<sim::ControlLine> controls = {
      {"fault", [&got](const std::string& rest, std::ostream& out) {
         got.push_back(rest);
         sim::printResult(out, rest != "bad", "cannot");
       }}};
  std::istringstream in(c.input);
  std::ostringstream out;
  EXPECT_EQ(sim::serveControlLines(in, out, controls), c.quit);
  EXPECT_EQ(out.str(), c.output);
  EXPECT_EQ(got, c.got);
}

INSTANTIATE_TEST_SUITE_P(
    Program, ControlLines,
    ::testing::Values(
        // Texts with blanks, as "errtext,text=lens cap on" carries, arrive whole.
        ControlCase{"TextWithBlanks",
                    "fault errtext,text=lens cap on\n",
                    false,
                    "ok\n",
                    {"errtext,text=lens cap on"}},
        ControlCase{"BlanksAroundTheWord", "  fault   nak\n", false, "ok\n", {"nak"}},
        ControlCase{"RefusedByTheControl", "fault bad\n", false, "error: cannot\n", {"bad"}},
        ControlCase{"UnknownWord", "explode now\n", false, "error: unknown command 'explode'\n", {}},
        ControlCase{"EmptyLinesAreIgnored", "\n   \nfault nak", false, "ok\n", {"nak"}},
        ControlCase{"QuitStopsReading", "fault a\nquit\nfault b\n", true, "ok\n", {"a"}}),
    [](const ::testing::TestParamInfo<ControlCase>& param) { return std::string(param.param.name); });

}  // namespace
