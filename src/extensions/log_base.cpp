#include "norvlogger/log_base.h"

#include <cstring>

#include "norvlogger/monitored_section_lock.h"

namespace {
const char kBaseName[] = "NorvLogger.CLogBase";
}

CLogBase::CLogBase()
    : callbacks_(new std::vector<CLogCallback*>()),
      callbackLock_(new CMonitoredSection()) {
  SetName(kBaseName);
}

CLogBase::~CLogBase() {
  delete callbackLock_;
  callbackLock_ = nullptr;
  for (CLogCallback* callback : *callbacks_) delete callback;
  delete callbacks_;
  callbacks_ = nullptr;
}

void CLogBase::SetName(const char* name) {
  std::memset(name_, 0, sizeof(name_));
  if (name != nullptr) std::strncpy(name_, name, kNameSize - 1);
}

bool CLogBase::CallbackIsExist(const char* name, ELogCallbackType type) {
  CMonitoredSectionLock lock(*callbackLock_);
  for (CLogCallback* callback : *callbacks_) {
    // Identity, not text: only the callback's own name field matches.
    if (callback->Type() == type && callback->Name() == name) return true;
  }
  return false;
}

bool CLogBase::AddCallback(CLogCallback* callback) {
  if (callback == nullptr) return false;
  if (CallbackIsExist(callback->Name(), callback->Type())) return false;
  try {
    CMonitoredSectionLock lock(*callbackLock_);
    callbacks_->push_back(callback);
  } catch (...) {
    // Not added: the caller keeps it.
    return false;
  }
  return true;
}

void CLogBase::RemoveCallback(const char* name, ELogCallbackType type) {
  CMonitoredSectionLock lock(*callbackLock_);
  for (auto it = callbacks_->begin(); it != callbacks_->end(); ++it) {
    if ((*it)->Type() == type && (*it)->Name() == name) {
      callbacks_->erase(it);
      return;
    }
  }
}

void CLogBase::ExecuteCallback(const _SLogCallbackData* data) {
  if (data == nullptr) return;
  CMonitoredSectionLock lock(*callbackLock_);
  // The length is read again each time: a callback may change the list.
  for (size_t i = 0; i < callbacks_->size(); ++i) {
    CLogCallback* callback = (*callbacks_)[i];
    if (callback->Type() != data->type) continue;
    try {
      callback->Execute(data);
    } catch (...) {
      // A host's exception must not cross the library; the rest still run.
    }
  }
}
