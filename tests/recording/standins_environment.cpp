// Puts the stand-in GStreamer elements on the plug-in path before any test starts a thread.
#include "gst_standins.hpp"

namespace {

struct StandInsFirst {
  StandInsFirst() { gststandins::prepareTestProcess(); }
} const standInsFirst;

}  // namespace
