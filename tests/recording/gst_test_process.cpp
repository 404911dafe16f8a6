// Set-up of the test programs that run GStreamer: the stand-in elements on the plug-in path
// before any thread starts, and ThreadSanitizer told about the uninstrumented libraries.
#include "gst_standins.hpp"

namespace {

struct StandInsFirst {
  StandInsFirst() { gststandins::prepareTestProcess(); }
} const standInsFirst;

}  // namespace

// GLib and GStreamer are not built for ThreadSanitizer: their own locks are invisible to it, so
// the memory they allocate, copy and free on their threads would be reported as races. Calls
// made from inside them are ignored; our code and the stand-in plug-in stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgstreamer-1.0.so.0\n"
         "called_from_lib:libgstbase-1.0.so.0\n"
         "called_from_lib:libgstvideo-1.0.so.0\n"
         "called_from_lib:libgstapp-1.0.so.0\n"
         "called_from_lib:libgstapp.so\n"
         "called_from_lib:libgstcoreelements.so\n"
         "called_from_lib:libgstvideoconvertscale.so\n"
         "called_from_lib:libgstvideofilter.so\n"
         "called_from_lib:libgstjpeg.so\n"
         "called_from_lib:libjpeg.so.62\n"
         "called_from_lib:liborc-0.4.so.0\n";
}
