// Set-up of the test programs that run GStreamer: GStreamer started with the stand-in elements
// before the first test, and ThreadSanitizer told about the uninstrumented libraries.
#include <gtest/gtest.h>

#include "gst_standins.hpp"

namespace {

// Runs in main before the first test, while the program has one thread.
class GStreamerForTests : public ::testing::Environment {
public:
  void SetUp() override { gststandins::initForTests(); }
};

::testing::Environment* const gstreamerForTests = ::testing::AddGlobalTestEnvironment(new GStreamerForTests);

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
