// boardtool: command-line options, each one board-controller request, handled in order.
#include "boardtool/boardtool.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include "wren/psoc_com.h"

namespace boardtool {
namespace {

// Both limits count bytes, since they are compared with std::string::size(); a multi-byte
// character uses up several.
constexpr unsigned kSerialSize = 15;
constexpr unsigned kNoteMax = 200;
constexpr int kVersion[] = {1, 1, 1};

// Gives 0 to 15, or -1 for any other character, which parseMac takes as a bad digit: 'b' gives 'b'
// - 'a' + 10 = 11.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What every option's handler may use.
struct Tool {
  // Borrowed from run, which keeps the link open across all options of one invocation.
  tq52pSocCom& link;
  const char* program;  // as invoked
};

// Handlers print their result; false ends the program with status 1 (the message is printed).
bool failed(const char* message) {
  std::cout << message;
  return false;
}

// Doesn't touch the link, so it answers even when the board is not connected.
bool printVersion(Tool& tool, const char*) {
  std::cout << tool.program << " version: " << kVersion[0] << "." << kVersion[1] << "." << kVersion[2]
            << std::endl;
  return true;
}

// A missing link or a failed read is not a failure here: a fixed address is printed, and the
// options that follow still run.
bool getMac(Tool& tool, const char*) {
  unsigned char mac[6];
  if (!tool.link.connected || tool.link.getMacAddr(mac) != 0) {
    std::cout << "00:00:00:00:00:05";
    return true;
  }
  // Six pairs of digits and five colons make 17 characters, plus the terminating null.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  std::cout << text;
  return true;
}

bool setMac(Tool& tool, const char* arg) {
  unsigned char mac[6];
  // Parsing comes before the link check, so the groups are echoed even without a connection, and
  // the result message follows them on the same line.
  const bool parsed = parseMac(arg, mac, std::cout);
  // The order of the tests matters: mac is only filled when parsing succeeded, so it must not
  // reach setMacAddr otherwise.
  if (!parsed || !tool.link.connected || tool.link.setMacAddr(mac) != 0)
    return failed("MAC address set failed!");
  std::cout << "MAC address set successfully!";
  return true;
}

bool getSerial(Tool& tool, const char*) {
  std::string serial;
  if (!tool.link.connected || tool.link.getSerialNum(serial) != 0)
    return failed("Failed to get serial number!");
  std::cout << serial;
  return true;
}

bool setSerial(Tool& tool, const char* arg) {
  const std::string serial(arg);
  if (!tool.link.connected) return failed("Serial number set failed!");
  if (serial.size() != kSerialSize) {
    std::cout << "Provided serial number should be exactly " << kSerialSize << "characters";
    return false;
  }
  if (tool.link.setSerialNum(serial) != 0) return failed("Serial number set failed!");
  std::cout << "Serial number set successfully!";
  return true;
}

bool getNote(Tool& tool, const char*) {
  if (!tool.link.connected) return failed("Failed to note!");
  std::string note;
  if (tool.link.getNote(note) != 0) return failed("Failed to get note!");
  std::cout << note;
  return true;
}

bool setNote(Tool& tool, const char* arg) {
  const std::string note(arg);
  if (!tool.link.connected) return failed("Note set failed!");
  // A note of 200 bytes is accepted and one of 201 refused; an empty note passes this check.
  if (note.size() > kNoteMax) {
    std::cout << "Provided note string can not exceed" << kNoteMax << "characters";
    return false;
  }
  if (tool.link.setNote(note) != 0) return failed("Note set failed!");
  std::cout << "Note set successfully!";
  return true;
}

bool getCalibRh(Tool& tool, const char*) {
  float zeroOffset = 0.0f;
  float slope = 0.0f;
  if (!tool.link.connected || tool.link.getHumidityCalibParams(zeroOffset, slope) != 0)
    return failed("Failed to get RH calibration parameters!");
  std::cout << "RH Zero offset    = " << zeroOffset << std::endl;
  std::cout << "RH Slope          = " << slope << std::endl;
  return true;
}

bool getFirmwareVersion(Tool& tool, const char*) {
  // The two messages tell a board that does not answer from one that answers but fails the version
  // request.
  if (!tool.link.connected)
    return failed("Failed to get Firmware version - pSoC might not contain firmware!");
  unsigned int version = 0;
  if (tool.link.getFwVersion(version) != 0)
    return failed("Failed to get Firmware version - pSoC firmware may be outdated!");
  // One byte per field, highest first: 0x01020A03 prints as 1.2.10.3.
  std::cout << "pSoC FW version\t= " << (version >> 24) << "." << (version >> 16 & 0xff) << "."
            << (version >> 8 & 0xff) << "." << (version & 0xff) << std::endl;
  return true;
}

// One request per option, in the order of the short-option string.
struct Option {
  const char* name;
  int argument;  // no_argument or required_argument
  char letter;
  bool (*handle)(Tool& tool, const char* arg);
};

// The leading colon makes getopt_long return ':' for a missing argument and keeps it from printing
// its own messages. A colon after a letter must agree with required_argument in kOptions, or the
// short and long forms will differ.
constexpr char kShortOptions[] = ":mM:sS:nN:vcV";
constexpr Option kOptions[] = {
    {"get-mac-addr", no_argument, 'm', getMac},
    {"set-mac-addr", required_argument, 'M', setMac},
    {"get-serial-num", no_argument, 's', getSerial},
    {"set-serial-num", required_argument, 'S', setSerial},
    {"get-note-str", no_argument, 'n', getNote},
    {"set-note-str", required_argument, 'N', setNote},
    {"version", no_argument, 'v', printVersion},
    {"get-calib-rh", no_argument, 'c', getCalibRh},
    {"get-firmware-version", no_argument, 'V', getFirmwareVersion},
};

}  // namespace

// Collects the bytes locally and copies them at the end, so mac is unchanged on failure. Groups
// start at 0, 3, 6 up to 15, so at least 17 characters are needed.
bool parseMac(const std::string& text, unsigned char* mac, std::ostream& echo) {
  unsigned char bytes[6];
  for (std::size_t group = 0; group < 6; ++group) {
    const std::size_t at = 3 * group;
    const std::size_t width = group < 5 ? 3 : 2;  // two digits, then a colon but after the last
    // substr throws when the start lies past the end, hence the guard; a group cut short is echoed
    // as far as it goes.
    if (at < text.size()) echo << text.substr(at, width);
    // Must precede the indexing below. For "00:1G" the second group needs 6 characters and finds
    // 5, so it fails here before its digits are looked at.
    if (text.size() < at + width) return false;
    const int high = hexDigit(text[at]);
    const int low = hexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    if (group < 5 && text[at + 2] != ':') return false;
    bytes[group] = static_cast<unsigned char>(high << 4 | low);
  }
  std::memcpy(mac, bytes, sizeof bytes);
  return true;
}

int run(int argc, char* argv[], const std::string& device) {
  // The link comes first, so that a line that does not open is reported whatever is asked.
  tq52pSocCom link(device);
  Tool tool{link, argv[0]};
  // The extra zeroed element is the end marker getopt_long requires.
  option longOptions[std::size(kOptions) + 1] = {};
  for (std::size_t i = 0; i < std::size(kOptions); ++i)
    longOptions[i] = {kOptions[i].name, kOptions[i].argument, nullptr, kOptions[i].letter};
  optind = 0;  // a fresh scan, also when run more than once in one process
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, longOptions, nullptr)) != -1) {
    if (c == ':') {
      std::cerr << "missing argument: " << static_cast<char>(optopt) << std::endl;
      continue;
    }
    // An unrecognised option comes back as '?', which matches no letter and leaves this null.
    // Options handled before it have already taken effect.
    const Option* known = nullptr;
    for (const auto& o : kOptions) {
      if (o.letter == c) known = &o;
    }
    if (known == nullptr) {
      std::cout << "Usage: " << argv[0]
                << "[-v] [-m|-M mac-address] [-s|-S serial-number] [-n|-N note-string]" << std::endl;
      return -1;
    }
    // Handlers of options without an argument ignore optarg.
    if (!known->handle(tool, optarg)) {
      std::cout.flush();
      return 1;
    }
  }
  // Most handlers leave their line open, so this ends it; results of several such options share
  // one line.
  std::cout << std::endl;
  return 0;
}

}  // namespace boardtool
