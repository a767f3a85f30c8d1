// Callbacks that hosts add to a context's registry.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/log_types.h"

// Filled by the caller of ExecuteCallback; the registry reads only `type`.
struct _SLogCallbackData {
  char payload[160];
  ELogCallbackType type;
};

// A host derives from this. The registry that accepts a callback owns it.
class NORVLOGGER_API CLogCallback {
 public:
  static const unsigned int kNameSize = 80;

  CLogCallback();
  CLogCallback(const CLogCallback& other);
  CLogCallback& operator=(const CLogCallback& other);
  virtual ~CLogCallback();

  // Runs on the thread that calls ExecuteCallback, which holds the
  // registry's lock meanwhile.
  virtual void Execute(const _SLogCallbackData* data) = 0;

  // The callback's own name field, always terminated; pass this pointer to
  // RemoveCallback to name this callback.
  const char* Name() const { return name_; }
  ELogCallbackType Type() const { return type_; }

 protected:
  // Copies at most 80 characters of `name` (null: none).
  CLogCallback(const char* name, ELogCallbackType type);

  // 80 characters of name and a terminator that is always 0, so that a name
  // of 80 characters can still be read as a text.
  char name_[kNameSize + 1];
  ELogCallbackType type_;
};
