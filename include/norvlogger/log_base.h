// A registry of named callbacks, carried by every context, and the object's
// name text.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_callback.h"
#include "norvlogger/monitored_section.h"

// Thread safe: every operation holds the callback lock. A callback matches a
// (name, type) pair when its type is equal and `name` points to that
// callback's own name field (the storage, not the text). Not copyable: a
// copy would share the list and the lock.
class NORVLOGGER_API CLogBase {
 public:
  static const unsigned int kNameSize = 160;

  CLogBase();
  CLogBase(const CLogBase&) = delete;
  CLogBase& operator=(const CLogBase&) = delete;
  // Releases every callback still in the list.
  virtual ~CLogBase();

  // Takes ownership and returns true, or false (the caller keeps it) for
  // null or a callback already in the list.
  virtual bool AddCallback(CLogCallback* callback);
  // Takes the first match out of the list without releasing it.
  virtual void RemoveCallback(const char* name, ELogCallbackType type);
  // Runs every callback of data->type, in the order of adding.
  virtual void ExecuteCallback(const _SLogCallbackData* data);

  std::string Name() const {
    return std::string(name_, strnlen(name_, kNameSize));
  }

 protected:
  bool CallbackIsExist(const char* name, ELogCallbackType type);
  // Writes `name` into the name field (cut to 159 characters).
  void SetName(const char* name);

  char name_[kNameSize];

 private:
  std::vector<CLogCallback*>* callbacks_;
  CMonitoredSection* callbackLock_;
};
