// Fuzzes the thermal core's replies: libkestrel's link, its messages and its build of the
// frame parser, over an in-memory line. Each exchange of the input makes one command whose
// replies (data, text pieces, ACK, NAK or ERR) are the exchange's bytes; the result must be
// one the link documents in its header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrel/drs_com.h"
#include "line_port.hpp"

namespace {

using Fuzz::check;

// The link's receive buffer (drsCom::RX_SIZE).
constexpr std::size_t kReceiveSize = 2600;

// Results a command on an open line can give: all but 3 (the write cannot fail here).
bool knownResult(int rc) {
  return rc == 0 || rc == 1 || rc == 2 || (rc >= 5 && rc <= 9);
}

void command(drsCom& link, unsigned which) {
  int rc = 0;
  switch (which % 17) {
    case 0: {
      std::string version;
      rc = link.getVersion(version);
      break;
    }
    case 1:
      rc = link.echo("ping");
      break;
    case 2:
      rc = link.tcompSet(true);
      break;
    case 3: {
      DRS::sysStatRsp::rspFields fields{};
      rc = link.sysStat(fields);
      break;
    }
    case 4: {
      DRS::tCompStatRsp::rspFields fields{};
      rc = link.tCompStat(fields);
      break;
    }
    case 5:
      rc = link.shutterSet(true);
      break;
    case 6:
      rc = link.defectivePxlMapAdd(3, 4);
      break;
    case 7:
      rc = link.defectivePxlMapRemove(DRS::dpmRmvCmd::DPM_REMOVE_ALL, 0, 0);
      break;
    case 8:
      rc = link.agcGainSet(100);
      break;
    case 9:
      rc = link.agcLevelSet(200);
      break;
    case 10:
      rc = link.fieldCalibration(drsCom::FIELD_CALIB_SHUTTER);
      break;
    case 11:
      rc = link.autoCalibrationToggle(false);
      break;
    case 12:
      rc = link.autoCalibrationActivityControl(true);
      break;
    case 13:
      rc = link.testPatternSet(DRS::testPattern::TP_RAMP);
      break;
    case 14:
      rc = link.digitalVideoSourceSelect(DRS::digitalVideoSource::DVS_RAW);
      break;
    case 15: {
      unsigned short value = 0;
      rc = link.getNonVolatileParam(0x12, value);
      break;
    }
    default:
      rc = link.setNonVolatileParam(0x12, 7);
      break;
  }
  check(knownResult(rc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  Fuzz::silenceStdErrStream();
  FuzzLine::serve<drsCom>(data, size, kReceiveSize, command);
  return 0;
}
