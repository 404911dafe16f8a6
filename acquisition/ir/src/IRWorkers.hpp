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

namespace Safety {

// "Safety classifier": detection and classification of the frame, then safetyDetectionDone.
class Detection {
public:
  explicit Detection(std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void operator()() const;

private:
  std::weak_ptr<IRContext> _context;
};

// "Safety map gen": the safety map of one frame's maps and the threat events; the countdown
// to the end of a detection is carried between runs.
class MapGeneration {
public:
  explicit MapGeneration(std::weak_ptr<IRContext> context);
  void operator()();

private:
  std::weak_ptr<IRContext> _context;
  std::uint32_t _cooldown = 0;  // map generations, taken once
  IR::SafetyCountdown _countdown;
  std::shared_ptr<QuantifiedCopy> _quantified;
};

}  // namespace Safety

namespace Emissions {

// "Emissions detector": the emissions strength of the frame, then emissionsDetectionDone.
class Detection {
public:
  explicit Detection(std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void operator()() const;

private:
  std::weak_ptr<IRContext> _context;
};

// "Emissions map gen": flow, alarms, the emissions map and its accumulation, and the
// finalisation request.
class MapGeneration {
public:
  explicit MapGeneration(std::weak_ptr<IRContext> context);
  void operator()();

private:
  std::weak_ptr<IRContext> _context;
  std::shared_ptr<QuantifiedCopy> _quantified;
};

// The long-term emissions image: finalised, then a new accumulation started.
class MapFinalization {
public:
  explicit MapFinalization(std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void operator()() const;

private:
  std::weak_ptr<IRContext> _context;
};

}  // namespace Emissions

namespace BadPixels {

// "BadPixels map gen": the bad-pixels overlay of the last valid-contrast mask.
class MapGeneration {
public:
  explicit MapGeneration(std::weak_ptr<IRContext> context);
  void operator()();

private:
  std::weak_ptr<IRContext> _context;
  std::shared_ptr<QuantifiedCopy> _quantified;
};

}  // namespace BadPixels

namespace MotionMask {

// "Motion mask generation": the motion mask of the frame, then motionMaskDone.
class MotionMaskGen {
public:
  explicit MotionMaskGen(std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void operator()() const;

private:
  std::weak_ptr<IRContext> _context;
};

}  // namespace MotionMask

}  // namespace Quelda::SM::IRSubsysStates
