// Transition factory, worker thread and the exit-action-entry run under the pivot's lock.
#include "tarn/transition.hpp"

#include "loguru.hpp"
#include "tarn/exceptions.hpp"
#include "walk_guard.hpp"

namespace TARN {

std::shared_ptr<Transition> Transition::makeTransition(std::weak_ptr<State> src, std::weak_ptr<State> dst,
                                                       std::weak_ptr<Trigger> trigger, std::string name,
                                                       std::function<void()> action) {
  // Reaches the protected constructor while keeping object and control block together.
  struct TransitionContainer : Transition {
    TransitionContainer(std::weak_ptr<State> s, std::weak_ptr<State> d, std::weak_ptr<State> p,
                        std::weak_ptr<Trigger> t, std::string n, std::function<void()> a)
        : Transition(std::move(s), std::move(d), std::move(p), std::move(t), std::move(n), std::move(a)) {}
  };

  auto source = trigger.lock();
  if (!source) throw BadTriggerException("Trigger is invalid.");
  auto from = src.lock();
  auto to = dst.lock();
  if (!from || !to) throw BadStatePtrException("Either src or dst are invalid.");

  std::shared_ptr<State> common = from;  // a self-transition's pivot is its state
  if (from != to) {
    common = State::findCommonAncesotr(from, to).lock();
    if (!common) throw BadStatePtrException("Common ancestor is invalid.");
    if (common == from) throw BadTransitionException("Policy: No downwards transitions.");
    if (!common->canServeAsPivot())
      throw BadTransitionException("Common ancestor can not serve as pivot for the transition.");
  }

  auto transition =
      std::make_shared<TransitionContainer>(from, to, common, source, std::move(name), std::move(action));
  source->addListener(std::weak_ptr<ITriggerable>(transition));
  return transition;
}

Transition::Transition(std::weak_ptr<State> source, std::weak_ptr<State> target, std::weak_ptr<State> common,
                       std::weak_ptr<Trigger> on, std::string label, std::function<void()> act)
    : src(std::move(source)),
      dst(std::move(target)),
      pivot(std::move(common)),
      name(std::move(label)),
      action(std::move(act)),
      transitionTrigger(std::move(on)),
      running(true),
      pending(false) {
  // Last, once everything the worker reads is in place.
  worker = std::thread(&Transition::handlerFunc, this);
}

Transition::~Transition() {
  invalidate();
}

void Transition::trigger(std::weak_ptr<Trigger> source) {
  if (pending) return;
  auto own = transitionTrigger.lock();
  if (!own || own != source.lock()) return;
  {
    std::lock_guard<std::mutex> guard(mutex);
    pending = true;
  }
  wakeUp.notify_one();
}

void Transition::invalidate() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
  }
  wakeUp.notify_one();
  if (worker.joinable()) worker.join();
}

void Transition::handlerFunc() {
  if (!name.empty()) loguru::set_thread_name(name.c_str());
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wakeUp.wait(lock, [this] { return !running || pending; });
    if (!running) return;
    // The run goes without our mutex: it waits for the pivot, and an entry running under that
    // pivot may fire us meanwhile.
    lock.unlock();
    doTransition();
    lock.lock();
  }
}

void Transition::endRun() {
  std::lock_guard<std::mutex> guard(mutex);
  pending = false;
}

void Transition::doTransition() {
  auto from = src.lock();
  auto to = dst.lock();
  auto common = pivot.lock();
  if (!from || !to || !common) {
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
    pending = false;
    return;
  }

  // The run ends before the pivot is released: a walk that brings the source state back must
  // wait for the pivot, so a firing it makes always finds the run over and is accepted.
  if (from == to) {
    // A self-transition runs only its action, no exit and no entry. Its state must stay
    // active while the action runs, so a walk that would leave the state waits for it.
    WalkGuard held(from, WalkGuard::Mode::Internal);
    if (from->active && action) action();
    endRun();
    return;
  }

  // Released also if a hook throws, though nothing on this thread would catch it.
  WalkGuard held(common, WalkGuard::Mode::Walk);
  if (from->active) {
    from->deactivate(common);
    if (action) action();
    to->activate(common);
  }
  endRun();
}

}  // namespace TARN
