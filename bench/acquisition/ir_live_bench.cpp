// The live IR sub-machine on the simulated thermal core and "DRS" camera (9 frames/s of a
// synthetic plume scene): frames delivered and processed, detection runs skipped, and the
// process's CPU time per processed frame. IR_BENCH_SECONDS sets the run's length (60).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>

#include "../../tests/acquisition/ir/ir_rig.hpp"

namespace {

// Sums the CPU time of all threads of the process, so the work of the sub-machine's own threads is
// included. Only the difference of two readings is of use.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_LiveIRSubsystem(benchmark::State& state) {
  loguru::g_stderr_verbosity = loguru::Verbosity_WARNING;
  const char* seconds = std::getenv("IR_BENCH_SECONDS");
  // Text that is not a number counts as 0 seconds, because atoi returns 0 for it.
  const auto length = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 60);
  IRTest::RigOptions options;
  // A fixed seed and fixed scene settings keep one run comparable with the next.
  options.scene.seed = 7;
  options.scene.plume.enabled = true;
  options.scene.plume.radius = 30;
  options.scene.plume.depth = 10;
  options.scene.badPixels = 40;
  IRTest::Rig rig(options);
  auto& c = rig.context();
  // These three events are watched before the machine starts, so the journal can count them from
  // the first one on.
  rig.host.watch("safetyDetectionDone", c.safetyDetectionDone);
  rig.host.watch("emissionsDetectionDone", c.emissionsDetectionDone);
  rig.host.watch("motionMaskDone", c.motionMaskDone);
  // Start-up happens outside the timed loop and is not measured.
  if (!rig.runToRoutine()) {
    state.SkipWithError("the IR sub-machine did not reach Routine");
    return;
  }
  auto& journal = rig.journal();
  for (auto _ : state) {
    // The counts run on from start-up, so each is read before the sleep and subtracted afterwards.
    const std::uint64_t delivered0 = rig.node->framesProduced();
    const unsigned processed0 = journal.count("frameProcessed");
    const unsigned ready0 = journal.count("frameReady");
    const unsigned safety0 = journal.count("safetyDetectionDone");
    const unsigned emissions0 = journal.count("emissionsDetectionDone");
    const unsigned motion0 = journal.count("motionMaskDone");
    const double cpu0 = processCpuSeconds();
    std::this_thread::sleep_for(length);
    const double cpu = processCpuSeconds() - cpu0;
    // Held as a double so that the subtractions below may go slightly negative, when a detection
    // of an earlier frame ends within the run, without wrapping.
    const double processed = journal.count("frameProcessed") - processed0;
    const double ready = journal.count("frameReady") - ready0;
    state.counters["frames_delivered"] = static_cast<double>(rig.node->framesProduced() - delivered0);
    state.counters["frames_processed"] = processed;
    // Each ready frame without a finished detection counts as skipped: 540 frames ready and 500
    // detections done make 40.
    state.counters["safety_skips"] = ready - (journal.count("safetyDetectionDone") - safety0);
    state.counters["emissions_skips"] = ready - (journal.count("emissionsDetectionDone") - emissions0);
    state.counters["motion_skips"] = ready - (journal.count("motionMaskDone") - motion0);
    // Includes the simulated camera's share, as it covers the whole process: 27 CPU seconds over
    // 540 frames give 50 ms. Without processed frames it reports 0 instead of dividing by zero.
    state.counters["cpu_ms_per_frame"] = processed > 0 ? cpu * 1000.0 / processed : 0.0;
  }
  if (journal.count("criticalErrorEvent") > 0) state.SkipWithError("critical error during the run");
}

// One iteration is enough because the body sleeps for the whole length itself. Real time is used
// since the sleeping thread spends almost no CPU time.
BENCHMARK(BM_LiveIRSubsystem)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
