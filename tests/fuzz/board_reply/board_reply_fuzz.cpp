// Fuzzes the board controller's replies: libwren's link, its messages and its build of the
// frame parser, over an in-memory line. Each exchange of the input makes one request whose
// reply is the exchange's bytes; the result must be one the link documents in its header and
// a failed request must leave the caller's values as they were.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "line_port.hpp"
#include "wren/psoc_com.h"

namespace {

using Fuzz::check;

// The link's receive buffer (tq52pSocCom::RX_SIZE).
constexpr std::size_t kReceiveSize = 2048;

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Results a request with valid arguments on an open line can give.
bool knownResult(int rc) {
  return rc == tq52pSocCom::RESULT_OK || rc == tq52pSocCom::RESULT_WRONG_KIND ||
         rc == tq52pSocCom::RESULT_NO_REPLY || rc == tq52pSocCom::RESULT_NO_SYNC ||
         rc == tq52pSocCom::RESULT_MALFORMED;
}

constexpr float kUntouched = -12345.5f;

// Every request of the link; `which` picks one.
void request(tq52pSocCom& link, unsigned which) {
  int rc = 0;
  switch (which % 20) {
    case 0: {
      PSOC::getSnsrRsp::sensors_t s;
      float* const values[] = {&s.relativeHumidity, &s.pressure,      &s.internalTemp1, &s.internalTemp2,
                               &s.internalTemp3,    &s.internalTemp4, &s.tAmb,          &s.windSpeed,
                               &s.windDirection};
      for (float* v : values) *v = kUntouched;
      rc = link.getSensors(s);
      if (rc != 0)
        for (float* v : values) check(sameBits(*v, kUntouched));
      break;
    }
    case 1: {
      float a = kUntouched, b = kUntouched;
      rc = link.getHumidityCalibParams(a, b);
      if (rc != 0) check(sameBits(a, kUntouched) && sameBits(b, kUntouched));
      break;
    }
    case 2: {
      float a = kUntouched, b = kUntouched, c = kUntouched;
      rc = link.getAmbTempCalibParams(a, b, c);
      if (rc != 0) check(sameBits(a, kUntouched) && sameBits(b, kUntouched) && sameBits(c, kUntouched));
      break;
    }
    case 3: {
      unsigned version = 0xDEADBEEF;
      rc = link.getFwVersion(version);
      if (rc != 0) check(version == 0xDEADBEEF);
      break;
    }
    case 4: {
      float v = kUntouched;
      rc = link.get4_20Value(v);
      if (rc != 0) check(sameBits(v, kUntouched));
      break;
    }
    case 5: {
      float a = kUntouched, b = kUntouched;
      rc = link.get4_20OffsetGain(a, b);
      if (rc != 0) check(sameBits(a, kUntouched) && sameBits(b, kUntouched));
      break;
    }
    case 6: {
      unsigned char mac[6] = {7, 7, 7, 7, 7, 7};
      rc = link.getMacAddr(mac);
      if (rc != 0)
        for (unsigned char m : mac) check(m == 7);
      break;
    }
    case 7: {
      std::string serial = "untouched";
      rc = link.getSerialNum(serial);
      check(rc == 0 ? serial.size() == 15 : serial == "untouched");
      break;
    }
    case 8: {
      std::string note = "untouched";
      rc = link.getNote(note);
      check(rc == 0 ? note.size() <= 200 : note == "untouched");
      break;
    }
    case 9: {
      unsigned char type = 77;
      rc = link.getProdType(type);
      if (rc != 0) check(type == 77);
      break;
    }
    case 10:
      rc = link.setHumidityCalibParams(1.5f, 2.5f);
      break;
    case 11:
      rc = link.setAmbTempCalibParams(1.0f, 2.0f, 3.0f);
      break;
    case 12:
      rc = link.setLED(PSOC::setLEDCmd::LED_BLINK);
      break;
    case 13:
      rc = link.setWarningState(PSOC::setWrnState::WS_LOW_THREAT);
      break;
    case 14:
      rc = link.set4_20Value(12.0f);
      break;
    case 15:
      rc = link.set4_20OffsetGain(0.5f, 1.5f);
      break;
    case 16: {
      unsigned char const mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
      rc = link.setMacAddr(mac);
      break;
    }
    case 17:
      rc = link.setSerialNum("ABCDEFGHIJKLMNO");
      break;
    case 18:
      rc = link.setNote("a note");
      break;
    default:
      rc = link.setProdType(2);
      break;
  }
  check(knownResult(rc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  Fuzz::silenceStdErrStream();
  FuzzLine::serve<tq52pSocCom>(data, size, kReceiveSize, request);
  return 0;
}
