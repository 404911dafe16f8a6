// Leak-check settings for test programs that run GStreamer: full stacks, so that GLib's and
// GStreamer's one-time allocations (interned strings, types, the plug-in registry) can be told
// apart from real leaks and left out.
extern "C" {

const char* __lsan_default_options() {
  return "fast_unwind_on_malloc=0";
}

const char* __lsan_default_suppressions() {
  return "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:g_quark_from_string\n"
         "leak:g_quark_from_static_string\n"
         "leak:gst_update_registry\n"
         "leak:_dl_init\n";
}

}  // extern "C"
