// boardtool: command-line options, each one board-controller request, handled in order.
#include "boardtool/boardtool.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "wren/psoc_com.h"

namespace boardtool {
namespace {

constexpr unsigned kSerialSize = 15;
constexpr unsigned kNoteMax = 200;
constexpr int kVersion[] = {1, 1, 1};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Handlers print their result; false ends the program with status 1 (the message is printed).
bool failed(const char* message) {
  std::cout << message;
  return false;
}

bool printVersion(const char* program) {
  std::cout << program << " version: " << kVersion[0] << "." << kVersion[1] << "." << kVersion[2] << std::endl;
  return true;
}

bool getMac(tq52pSocCom& link) {
  unsigned char mac[6];
  if (!link.connected || link.getMacAddr(mac) != 0) {
    std::cout << "00:00:00:00:00:05";
    return true;
  }
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  std::cout << text;
  return true;
}

bool setMac(tq52pSocCom& link, const char* arg) {
  unsigned char mac[6];
  const bool parsed = parseMac(arg, mac, std::cout);
  if (!parsed || !link.connected || link.setMacAddr(mac) != 0) return failed("MAC address set failed!");
  std::cout << "MAC address set successfully!";
  return true;
}

bool getSerial(tq52pSocCom& link) {
  std::string serial;
  if (!link.connected || link.getSerialNum(serial) != 0) return failed("Failed to get serial number!");
  std::cout << serial;
  return true;
}

bool setSerial(tq52pSocCom& link, const std::string& serial) {
  if (!link.connected) return failed("Serial number set failed!");
  if (serial.size() != kSerialSize) {
    std::cout << "Provided serial number should be exactly " << kSerialSize << "characters";
    return false;
  }
  if (link.setSerialNum(serial) != 0) return failed("Serial number set failed!");
  std::cout << "Serial number set successfully!";
  return true;
}

bool getNote(tq52pSocCom& link) {
  if (!link.connected) return failed("Failed to note!");
  std::string note;
  if (link.getNote(note) != 0) return failed("Failed to get note!");
  std::cout << note;
  return true;
}

bool setNote(tq52pSocCom& link, const std::string& note) {
  if (!link.connected) return failed("Note set failed!");
  if (note.size() > kNoteMax) {
    std::cout << "Provided note string can not exceed" << kNoteMax << "characters";
    return false;
  }
  if (link.setNote(note) != 0) return failed("Note set failed!");
  std::cout << "Note set successfully!";
  return true;
}

bool getCalibRh(tq52pSocCom& link) {
  float zeroOffset = 0.0f;
  float slope = 0.0f;
  if (!link.connected || link.getHumidityCalibParams(zeroOffset, slope) != 0)
    return failed("Failed to get RH calibration parameters!");
  std::cout << "RH Zero offset    = " << zeroOffset << std::endl;
  std::cout << "RH Slope          = " << slope << std::endl;
  return true;
}

bool getFirmwareVersion(tq52pSocCom& link) {
  if (!link.connected) return failed("Failed to get Firmware version - pSoC might not contain firmware!");
  unsigned int version = 0;
  if (link.getFwVersion(version) != 0) return failed("Failed to get Firmware version - pSoC firmware may be outdated!");
  std::cout << "pSoC FW version\t= " << (version >> 24) << "." << (version >> 16 & 0xff) << "."
            << (version >> 8 & 0xff) << "." << (version & 0xff) << std::endl;
  return true;
}

}  // namespace

bool parseMac(const std::string& text, unsigned char* mac, std::ostream& echo) {
  unsigned char bytes[6];
  for (std::size_t group = 0; group < 6; ++group) {
    const std::size_t at = 3 * group;
    const std::size_t width = group < 5 ? 3 : 2;  // two digits, then a colon but after the last
    if (at < text.size()) echo << text.substr(at, width);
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
  static const option longOptions[] = {{"set-mac-addr", required_argument, nullptr, 'M'},
                                       {"get-mac-addr", no_argument, nullptr, 'm'},
                                       {"set-serial-num", required_argument, nullptr, 'S'},
                                       {"get-serial-num", no_argument, nullptr, 's'},
                                       {"set-note-str", required_argument, nullptr, 'N'},
                                       {"get-note-str", no_argument, nullptr, 'n'},
                                       {"get-calib-rh", no_argument, nullptr, 'c'},
                                       {"get-firmware-version", no_argument, nullptr, 'V'},
                                       {"version", no_argument, nullptr, 'v'},
                                       {nullptr, 0, nullptr, 0}};
  optind = 0;  // a fresh scan, also when run more than once in one process
  int c;
  while ((c = getopt_long(argc, argv, ":mM:sS:nN:vcV", longOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'v':
        ok = printVersion(argv[0]);
        break;
      case 'm':
        ok = getMac(link);
        break;
      case 'M':
        ok = setMac(link, optarg);
        break;
      case 's':
        ok = getSerial(link);
        break;
      case 'S':
        ok = setSerial(link, optarg);
        break;
      case 'n':
        ok = getNote(link);
        break;
      case 'N':
        ok = setNote(link, optarg);
        break;
      case 'c':
        ok = getCalibRh(link);
        break;
      case 'V':
        ok = getFirmwareVersion(link);
        break;
      case ':':
        std::cerr << "missing argument: " << static_cast<char>(optopt) << std::endl;
        break;
      default:
        std::cout << "Usage: " << argv[0] << "[-v] [-m|-M mac-address] [-s|-S serial-number] [-n|-N note-string]"
                  << std::endl;
        return -1;
    }
    if (!ok) {
      std::cout.flush();
      return 1;
    }
  }
  std::cout << std::endl;
  return 0;
}

}  // namespace boardtool
