// boardtool: reads and writes the board controller's identity, one request per option.
#pragma once

#include <ostream>
#include <string>

namespace boardtool {

// The board controller's serial line.
constexpr char kDevice[] = "/dev/ttyTHS0";

// Runs the tool on `device` with the program's arguments: results on standard output, faults
// on standard error. Returns the exit status: 0 when every option was handled, 1 at the first
// option that failed, -1 after an unrecognised option.
int run(int argc, char* argv[], const std::string& device);

// Reads "xx:xx:xx:xx:xx:xx" (hexadecimal digits in either case) into six bytes, the first group
// first, echoing each group to `echo` before it is checked; characters after the sixth group
// are ignored. False at the first bad digit or missing colon.
bool parseMac(const std::string& text, unsigned char* mac, std::ostream& echo);

}  // namespace boardtool
