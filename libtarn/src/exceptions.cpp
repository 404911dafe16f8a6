// Out-of-line members of the framework's exceptions, so their type information lives here.
#include "tarn/exceptions.hpp"

namespace TARN {

// Shares std::invalid_argument with NotAttachedException, so a handler for that base receives the
// refusals of both State::attach and State::dettach.
AlreadyAttachedException::AlreadyAttachedException(const std::string& message)
    : std::invalid_argument(message) {}
AlreadyAttachedException::~AlreadyAttachedException() = default;

NotAttachedException::NotAttachedException(const std::string& message) : std::invalid_argument(message) {}
NotAttachedException::~NotAttachedException() = default;

// From here on the base is std::out_of_range. Both bases derive from std::logic_error, so a
// handler for that type catches every exception defined here.
NoCommonAncestorException::NoCommonAncestorException(const std::string& message)
    : std::out_of_range(message) {}
NoCommonAncestorException::~NoCommonAncestorException() = default;

BadStatePtrException::BadStatePtrException(const std::string& message) : std::out_of_range(message) {}
BadStatePtrException::~BadStatePtrException() = default;

BadTransitionException::BadTransitionException(const std::string& message) : std::out_of_range(message) {}
BadTransitionException::~BadTransitionException() = default;

// Transition::makeTransition checks the trigger first, so this is thrown even if src or dst has
// expired too.
BadTriggerException::BadTriggerException(const std::string& message) : std::out_of_range(message) {}
BadTriggerException::~BadTriggerException() = default;

}  // namespace TARN
