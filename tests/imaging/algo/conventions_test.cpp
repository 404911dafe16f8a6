// The algorithm objects' shared conventions: the copier in every direction, status codes
// from failed GPU runtime calls, construction failures, the valid-pixel mask lock and the
// calibration-file faults with their log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/CopierUtil.hpp"
#include "quelda/algo/MotionMask.hpp"
#include "quelda/algo/PreProcess.hpp"
#include "quelda/algo/VISQualityEstimation.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::CopierUtil;
using Quelda::Algo::MotionMask;
using Quelda::Algo::PreProcess;
using Quelda::Algo::VISQualityEstimation;

// Builds copiers and algorithm objects against the GPU layer, makes one runtime call or input file
// go wrong, and compares the returned code with lastError(). A test arms its fault only after its
// own buffers exist, because the fault counts calls from that point. The codes checked are -1 for
// a failed creation or allocation, -10 for a failed copy, clear, wait or mask lock, -20 for a
// calibration file and -4 for calls on an object that never initialised. With GPU_USE_CUDA
// defined, only the copy-direction tests are compiled.
constexpr FrameConfig kVisGeometry{64, 32, 64, 64 * 32 * 2};

// The name becomes part of the test's name through modeAndCaseName, so it must be unique within
// the table and hold only letters, digits or underscores, as GoogleTest requires.
struct CopyCase {
  const char* name;
  CopierUtil::CopyDirection direction;
  bool useDefaultStream;
};

class Copier : public ::testing::TestWithParam<std::tuple<gpucpu::StreamMode, CopyCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
  // GoogleTest runs TearDown even after a failed ASSERT, so a sync case cannot leave its mode
  // behind for the next test.
  void TearDown() override { gpucpu::setStreamMode(gpucpu::StreamMode::async); }
  CopyCase const& copyCase() const { return std::get<1>(GetParam()); }
};

// Bytes travel unchanged in every direction, through the asynchronous copy and its wait and
// through the blocking copy.
TEST_P(Copier, CopiesInEveryDirection) {
  const CopyCase& c = copyCase();
  std::vector<unsigned char> source(1000), hostTarget(1000, 0);
  // The factor 7 is odd, so the pattern takes all 256 byte values before it repeats: i = 0 gives
  // 3, i = 36 gives 255 and i = 37 wraps to 6. Neighbouring bytes differ, so a shifted or
  // truncated copy shows up.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 3);
  auto deviceSource = deviceCopy(source);
  auto deviceTarget = deviceBuffer<unsigned char>(source.size());
  const bool fromDevice =
      c.direction == CopierUtil::DeviceToHost || c.direction == CopierUtil::DeviceToDevice;
  const bool toDevice = c.direction == CopierUtil::HostToDevice || c.direction == CopierUtil::DeviceToDevice;
  void const* src = fromDevice ? static_cast<void const*>(deviceSource.get()) : source.data();
  void* dst = toDevice ? static_cast<void*>(deviceTarget.get()) : hostTarget.data();
  // Evaluated at each call, so it reads the target as it is then. After memCopyAsync it may be
  // called only once sync() has returned, since the copy may still be running before that.
  auto result = [&] { return toDevice ? download(deviceTarget.get(), source.size()) : hostTarget; };

  CopierUtil copier(c.useDefaultStream);
  // Before its first operation a copier reports -1, which tells "nothing done yet" from the 0 of a
  // successful call.
  EXPECT_EQ(copier.lastError(), -1);
  EXPECT_EQ(copier.memCopyAsync(dst, src, 1000, c.direction), 0);
  EXPECT_EQ(copier.sync(), 0);
  EXPECT_EQ(result(), source);

  // Both targets still hold the right bytes from the first copy. Without this clearing, a blocking
  // copy that did nothing would pass.
  ASSERT_EQ(cudaMemset(deviceTarget.get(), 0, source.size()), cudaSuccess);
  std::fill(hostTarget.begin(), hostTarget.end(), 0);
  EXPECT_EQ(copier.memCopySync(dst, src, 1000, c.direction), 0);
  EXPECT_EQ(result(), source);
  EXPECT_EQ(copier.lastError(), 0);
}

// Two modes times six cases give twelve tests, named for example AsyncHostToHost or
// SyncDeviceToHostOnDefaultStream.
INSTANTIATE_TEST_SUITE_P(
    Directions, Copier,
    ::testing::Combine(
        ::testing::Values(gpucpu::StreamMode::async, gpucpu::StreamMode::sync),
        ::testing::Values(CopyCase{"HostToHost", CopierUtil::HostToHost, false},
                          CopyCase{"HostToDevice", CopierUtil::HostToDevice, false},
                          CopyCase{"DeviceToHost", CopierUtil::DeviceToHost, false},
                          CopyCase{"DeviceToDevice", CopierUtil::DeviceToDevice, false},
                          CopyCase{"HostToDeviceOnDefaultStream", CopierUtil::HostToDevice, true},
                          CopyCase{"DeviceToHostOnDefaultStream", CopierUtil::DeviceToHost, true})),
    modeAndCaseName);

#if !defined(GPU_USE_CUDA)

using gpucpu::FaultSite;

struct FaultCase {
  const char* name;
  FaultSite site;
  bool useDefaultStream;
};

class CopierFaults : public ::testing::TestWithParam<FaultCase> {
protected:
  // Drops a fault that the test armed but never reached, so that it cannot fire in a later test.
  void TearDown() override { gpucpu::clearFaults(); }
};

// A failed copy, event record or stream wait is -10 and stays as the last status.
TEST_P(CopierFaults, ReportFailedRuntimeCallsAsGpuFailure) {
  const FaultCase& c = GetParam();
  std::vector<float> host(16, 1.0f);
  auto device = deviceBuffer<float>(16);
  // A creation fault has to be armed before the constructor, which creates the stream. The other
  // faults are armed after it, so that nothing in construction can use them up.
  if (c.site == FaultSite::creation) gpucpu::injectFault(c.site, 1, cudaErrorMemoryAllocation);
  CopierUtil copier(c.useDefaultStream);
  if (c.site != FaultSite::creation) gpucpu::injectFault(c.site, 1, cudaErrorLaunchFailure);
  // 64 bytes are the 16 floats of both buffers.
  const int copy = copier.memCopyAsync(device.get(), host.data(), 64, CopierUtil::HostToDevice);
  EXPECT_EQ(copier.lastError(), copy);
  // Each call overwrites the last status. With a copy fault lastError() is -10 after memCopyAsync
  // and 0 after sync(), so a caller that looks only after the wait misses the failed copy.
  const int wait = copier.sync();
  EXPECT_EQ(copier.lastError(), wait);
  if (c.site == FaultSite::synchronisation) {
    EXPECT_EQ(copy, 0);
    EXPECT_EQ(wait, -10);
  } else {
    EXPECT_EQ(copy, -10);
    // The wait has nothing to report when the copy itself failed, even for a copier whose stream
    // was never created.
    EXPECT_EQ(wait, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CopierFaults,
                         ::testing::Values(FaultCase{"Copy", FaultSite::copy, false},
                                           FaultCase{"CopyOnDefaultStream", FaultSite::copy, true},
                                           FaultCase{"EventRecord", FaultSite::event, false},
                                           FaultCase{"StreamWait", FaultSite::synchronisation, false},
                                           // Without its stream the copier has no event either.
                                           FaultCase{"StreamNotCreated", FaultSite::creation, false}),
                         caseName);

// Declared with TEST, so the fixture of the same name and its TearDown do not run; the test clears
// its fault itself.
TEST(CopierFaults, BlockingCopyReportsAFailedCopy) {
  std::vector<float> host(4, 1.0f);
  auto device = deviceBuffer<float>(4);
  CopierUtil copier(false);
  gpucpu::injectFault(FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(copier.memCopySync(device.get(), host.data(), 16, CopierUtil::HostToDevice), -10);
  EXPECT_EQ(copier.lastError(), -10);
  gpucpu::clearFaults();
  // The same copier works again: a failed copy does not disable it.
  EXPECT_EQ(copier.memCopySync(device.get(), host.data(), 16, CopierUtil::HostToDevice), 0);
}

// Objects built over the synthetic scene's calibration folder.
class Construction : public ::testing::Test {
protected:
  Construction() : _folder(SimScene::Scene(SimScene::SceneConfig{})) {}
  void TearDown() override { gpucpu::clearFaults(); }

  std::unique_ptr<PreProcess> preProcess(Quelda::Algo::PreProcessConfig const& config) {
    return std::make_unique<PreProcess>(kRawGeometry, kMapGeometry, config, _badPixels, _roiX, _roiY, false);
  }
  std::unique_ptr<PreProcess> preProcess() { return preProcess(preProcessConfig(_folder.root())); }
  std::unique_ptr<MotionMask> motionMask() {
    return std::make_unique<MotionMask>(kMapGeometry, _motion, _badPixels, false);
  }
  std::unique_ptr<VISQualityEstimation> visQuality() {
    return std::make_unique<VISQualityEstimation>(Quelda::Config::_defaultVisQalEstCfg, kVisGeometry, false);
  }

  scene_tests::CalibrationFolder _folder;
  // The fixture holds the only owning pointer to this mask of ones, and the objects lock it during
  // construction, so it must stay alive until then. It is uploaded while the fixture is built,
  // before a test arms a fault, so this copy does not shift the fault counts.
  std::shared_ptr<unsigned> _badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
  Quelda::Algo::MotionMaskConfig _motion = Quelda::Config::_defaultMotionMaskCfg;
  Quelda::SharedValue<int> _roiX{120};
  Quelda::SharedValue<int> _roiY{80};
};

TEST_F(Construction, SucceedsOverTheSceneCalibration) {
  // Stops here if the calibration files were not written, as every later failure would only be a
  // consequence of that.
  ASSERT_TRUE(_folder.written);
  EXPECT_TRUE(preProcess()->isInitialized());
  EXPECT_EQ(preProcess()->lastError(), 0);
  EXPECT_TRUE(motionMask()->isInitialized());
  EXPECT_TRUE(visQuality()->isInitialized());
}

// Each processing call of an object whose construction failed returns -4 and leaves the
// construction's status in place.
void expectUnusable(PreProcess& p, int status) {
  Quelda::TCompData tcomp;
  float a = 0, b = 0, c = 0;
  unsigned frame[4] = {};
  EXPECT_FALSE(p.isInitialized());
  EXPECT_EQ(p.lastError(), status);
  EXPECT_EQ(p.reset(tcomp), -4);
  EXPECT_EQ(p.uploadDLFrame(frame, false), -4);
  EXPECT_EQ(p.processShutter(tcomp), -4);
  EXPECT_EQ(p.prepForDetection(nullptr, nullptr, a, b, c), -4);
  EXPECT_EQ(p.makeOBHeatMapImage(nullptr, nullptr), -4);
  EXPECT_EQ(p.prepForQuantification(tcomp, nullptr, nullptr, nullptr), -4);
  EXPECT_EQ(p.refineHotspotsMask(nullptr, nullptr), -4);
  EXPECT_EQ(p.updateTComp(tcomp), -4);
  EXPECT_EQ(p.setHSThresh(50.0f), 0);  // setters work on any object
  EXPECT_EQ(p.lastError(), status);
}

// The nth call at the site fails, counted from the moment of injection; expected is the
// lastError() that construction must leave.
struct ConstructionFault {
  const char* name;
  FaultSite site;
  unsigned nth;
  int expected;
};

class PreProcessConstruction : public Construction,
                               public ::testing::WithParamInterface<ConstructionFault> {};

TEST_P(PreProcessConstruction, FailsWithTheStatusOfTheFailedStep) {
  const ConstructionFault& c = GetParam();
  gpucpu::injectFault(c.site, c.nth,
                      c.site == FaultSite::allocation ? cudaErrorMemoryAllocation : cudaErrorUnknown);
  auto p = preProcess();
  // Cleared before the checks, so that a fault construction never reached cannot disturb them.
  gpucpu::clearFaults();
  expectUnusable(*p, c.expected);
}

// The numbers follow the order of runtime calls in PreProcess's constructor, so adding or moving a
// stream, buffer or upload there means renumbering. Streams and events share the creation site:
// five streams come first, which makes the event number 6. Clears count at the copy site along
// with uploads.
INSTANTIATE_TEST_SUITE_P(Faults, PreProcessConstruction,
                         ::testing::Values(ConstructionFault{"FirstStream", FaultSite::creation, 1, -1},
                                           ConstructionFault{"LastStream", FaultSite::creation, 5, -1},
                                           ConstructionFault{"UploadEvent", FaultSite::creation, 6, -1},
                                           ConstructionFault{"FocusKernelBuffer", FaultSite::allocation, 1,
                                                             -1},
                                           ConstructionFault{"FocusKernelUpload", FaultSite::copy, 1, -10},
                                           ConstructionFault{"CalibrationUpload", FaultSite::copy, 4, -10},
                                           ConstructionFault{"WorkBuffer", FaultSite::allocation, 12, -1},
                                           ConstructionFault{"ShutterMeanClear", FaultSite::copy, 7, -10}),
                         caseName);

TEST_F(Construction, MotionMaskFailuresLeaveItUnusable) {
  gpucpu::injectFault(FaultSite::creation, 1, cudaErrorUnknown);
  auto noStream = motionMask();
  EXPECT_FALSE(noStream->isInitialized());
  EXPECT_EQ(noStream->lastError(), -1);

  // The third allocation fails, so the object is left with only part of its buffers. That is why
  // reset() answers -2 below, while process() gives the general -4.
  gpucpu::injectFault(FaultSite::allocation, 3, cudaErrorMemoryAllocation);
  auto noRing = motionMask();
  EXPECT_EQ(noRing->lastError(), -1);
  EXPECT_EQ(noRing->reset(), -2);  // its buffers are incomplete
  bool ready = true;
  EXPECT_EQ(noRing->process(nullptr, nullptr, ready), -4);

  gpucpu::injectFault(FaultSite::copy, 1, cudaErrorUnknown);  // the reset's first clear
  auto noReset = motionMask();
  EXPECT_FALSE(noReset->isInitialized());
  EXPECT_EQ(noReset->lastError(), -10);
  // The injected fault was spent on the reset inside the constructor, so this second reset meets
  // none and can clear every buffer.
  EXPECT_EQ(noReset->reset(), 0);  // its buffers are all there
}

TEST_F(Construction, VISQualityFailuresLeaveItUnusable) {
  for (FaultSite site : {FaultSite::creation, FaultSite::allocation}) {
    gpucpu::injectFault(site, 1, cudaErrorMemoryAllocation);
    auto v = visQuality();
    EXPECT_FALSE(v->isInitialized());
    EXPECT_EQ(v->lastError(), -1);
    VISQualityEstimation::VISQuality q = VISQualityEstimation::Good;
    // A full-size frame of 64 * 32 * 2 = 4096 bytes, so the -4 comes from the failed construction
    // and not from bad input.
    std::vector<unsigned char> frame(kVisGeometry.size, 128);
    EXPECT_EQ(v->process(frame.data(), q), -4);
  }
}

TEST_F(Construction, ExpiredValidPixelMaskIsAGpuFailureWithItsLogLine) {
  LogCapture log;
  // Releases the sole owner, so the objects built below receive an empty pointer and their lock()
  // yields null.
  _badPixels.reset();
  auto p = preProcess();
  expectUnusable(*p, -10);
  EXPECT_EQ(log.count("badPxlsMap.lock() failed in PreProcess"), 1u);
  auto m = motionMask();
  EXPECT_FALSE(m->isInitialized());
  EXPECT_EQ(m->lastError(), -10);
  EXPECT_EQ(log.count("badPxlsMap.lock() failed in MotionMask"), 1u);
}

class CalibrationFileFaults : public Construction, public ::testing::WithParamInterface<FileFault> {};

// A missing file (readBlob -3) or a short one (-2) ends construction with -20 after the
// ERROR line naming the file.
TEST_P(CalibrationFileFaults, FailConstructionWithTheirLogLine) {
  const FileFault& c = GetParam();
  // The damage must come after the fixture has written the folder and before PreProcess reads it.
  damage(_folder.root(), c);
  LogCapture log;
  auto p = preProcess();
  expectUnusable(*p, -20);
  // A missing bands transform, for example, gives "Configuration error: TMat file fault (-3)." and
  // a short one the same line with -2. The object's status is -20 either way, so only the log
  // tells the two apart.
  const std::string line = faultLine(c);
  EXPECT_EQ(log.count(line), 1u) << line;
}

// Covers the four files that preProcessConfig() sets, each missing and one byte short. The third
// field must match the log's wording exactly, since whole lines are compared.
INSTANTIATE_TEST_SUITE_P(
    Files, CalibrationFileFaults,
    ::testing::Values(
        FileFault{"MissingBandsTransform", SimScene::CalibPath::kBandsTransform, "TMat", true},
        FileFault{"ShortBandsTransform", SimScene::CalibPath::kBandsTransform, "TMat", false},
        FileFault{"MissingTCompFit", SimScene::CalibPath::kTCompFit, "TCFit", true},
        FileFault{"ShortTCompFit", SimScene::CalibPath::kTCompFit, "TCFit", false},
        FileFault{"MissingDLToTempFit", SimScene::CalibPath::kDLToTempFit, "DLTFit", true},
        FileFault{"ShortDLToTempFit", SimScene::CalibPath::kDLToTempFit, "DLTFit", false},
        FileFault{"MissingDLNormalisation", SimScene::CalibPath::kDLNormalisation, "DLNorm", true},
        FileFault{"ShortDLNormalisation", SimScene::CalibPath::kDLNormalisation, "DLNorm", false}),
    caseName);

#endif  // !GPU_USE_CUDA

}  // namespace
