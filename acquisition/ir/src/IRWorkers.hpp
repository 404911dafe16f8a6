// The detection workers of Routine's regions, as actions of their internal transitions.
// Each locks what it needs at every run; a missing resource or a failed step logs and raises
// the critical error, except in the motion-mask worker, whose failures are warnings only.
// Each is a copyable function object: the transitions hold it in a std::function.
#pragma once

#include <cstdint>
#include <memory>

#include "IRContext.hpp"
#include "quelda/acquisition/ir/FrameSteps.hpp"

namespace Quelda::SM::IRSubsysStates {

// A map worker's own copy of the quantified group's maps (defined with the workers).
class QuantifiedCopy;

// What every worker holds: the context, locked at each run.
class ContextWorker {
public:
  explicit ContextWorker(std::weak_ptr<IRContext> context) : _context(std::move(context)) {}

protected:
  std::weak_ptr<IRContext> _context;
};

// A map worker also keeps its copy of the quantified maps between runs.
class MapWorker : public ContextWorker {
public:
  explicit MapWorker(std::weak_ptr<IRContext> context);

protected:
  std::shared_ptr<QuantifiedCopy> _quantified;
};

namespace Safety {

// "Safety classifier": detection and classification of the frame, then safetyDetectionDone.
class Detection : public ContextWorker {
public:
  using ContextWorker::ContextWorker;
  void operator()() const;
};

// "Safety map gen": the safety map of one frame's maps and the threat events; the countdown
// to the end of a detection is carried between runs.
class MapGeneration : public MapWorker {
public:
  explicit MapGeneration(std::weak_ptr<IRContext> context);
  void operator()();

private:
  std::uint32_t _cooldown = 0;  // map generations, taken once
  IR::SafetyCountdown _countdown;
};

}  // namespace Safety

namespace Emissions {

// "Emissions detector": the emissions strength of the frame, then emissionsDetectionDone.
class Detection : public ContextWorker {
public:
  using ContextWorker::ContextWorker;
  void operator()() const;
};

// "Emissions map gen": flow, alarms, the emissions map and its accumulation, and the
// finalisation request.
class MapGeneration : public MapWorker {
public:
  using MapWorker::MapWorker;
  void operator()();
};

// The long-term emissions image: finalised, then a new accumulation started.
class MapFinalization : public ContextWorker {
public:
  using ContextWorker::ContextWorker;
  void operator()() const;
};

}  // namespace Emissions

namespace BadPixels {

// "BadPixels map gen": the bad-pixels overlay of the last valid-contrast mask.
class MapGeneration : public MapWorker {
public:
  using MapWorker::MapWorker;
  void operator()();
};

}  // namespace BadPixels

namespace MotionMask {

// "Motion mask generation": the motion mask of the frame, then motionMaskDone.
class MotionMaskGen : public ContextWorker {
public:
  using ContextWorker::ContextWorker;
  void operator()() const;
};

}  // namespace MotionMask

}  // namespace Quelda::SM::IRSubsysStates
