// The base of every state machine: owns states, transitions and sub-machines; starts and stops them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarn/state.hpp"
#include "tarn/tarn_export.h"
#include "tarn/transition.hpp"

namespace TARN {

class TARN_EXPORT IStateMachine {
public:
  IStateMachine() {}
  // Releases sub-machines, transitions (joining their workers), then states; does not
  // deactivate.
  virtual ~IStateMachine();
  virtual std::weak_ptr<State> getRootState() = 0;
  // Enters the whole tree from its root, on the calling thread.
  virtual void activate();
  // Stops the sub-machines, then this machine's workers, then leaves the tree. A second call
  // does nothing.
  virtual void deactivate();

protected:
  std::map<std::string, std::shared_ptr<State>> states;
  std::vector<std::shared_ptr<Transition>> transitions;
  std::map<std::string, std::shared_ptr<IStateMachine>> subMachines;
};

}  // namespace TARN
