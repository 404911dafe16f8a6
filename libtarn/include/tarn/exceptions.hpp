// The framework's exceptions, thrown while a machine's tree and transitions are assembled.
#pragma once

#include <stdexcept>
#include <string>

#include "tarn/tarn_export.h"

namespace TARN {

// Exported, so that a program catches them by type across the library boundary.
class TARN_EXPORT AlreadyAttachedException : public std::invalid_argument {
public:
  explicit AlreadyAttachedException(const std::string& message);
  ~AlreadyAttachedException() override;
};

class TARN_EXPORT NotAttachedException : public std::invalid_argument {
public:
  explicit NotAttachedException(const std::string& message);
  ~NotAttachedException() override;
};

class TARN_EXPORT NoCommonAncestorException : public std::out_of_range {
public:
  explicit NoCommonAncestorException(const std::string& message);
  ~NoCommonAncestorException() override;
};

class TARN_EXPORT BadStatePtrException : public std::out_of_range {
public:
  explicit BadStatePtrException(const std::string& message);
  ~BadStatePtrException() override;
};

class TARN_EXPORT BadTransitionException : public std::out_of_range {
public:
  explicit BadTransitionException(const std::string& message);
  ~BadTransitionException() override;
};

class TARN_EXPORT BadTriggerException : public std::out_of_range {
public:
  explicit BadTriggerException(const std::string& message);
  ~BadTriggerException() override;
};

}  // namespace TARN
