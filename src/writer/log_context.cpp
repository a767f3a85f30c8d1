#include "norvlogger/log_context.h"

#include <cstring>

CLogContext::CLogContext(const char* id)
    : contextThread_(nullptr), running_(false) {
  std::memset(id_, 0, sizeof(id_));
  if (id != nullptr) std::strncpy(id_, id, kIdSize - 1);
}

CLogContext::~CLogContext() {
  SetRunning(false);
  ReleaseThread();
}

int CLogContext::Start() {
  try {
    if (contextThread_ == nullptr) {
      // MainLoop goes through the virtual slot, so a derived class's loop runs.
      contextThread_ =
          new CLogThreadTpl<CLogContext>(this, &CLogContext::MainLoop);
    }
    SetRunning(true);
    if (!contextThread_->IsRunning()) contextThread_->Start();
  } catch (...) {
    // Out of memory: no thread, nothing to report.
  }
  return 0;
}

int CLogContext::Stop() {
  SetRunning(false);
  if (contextThread_ != nullptr) {
    while (contextThread_->IsRunning()) COsThread::Sleep(10);
    contextThread_->Finish(10);
  }
  return 0;
}

bool CLogContext::IsRunning() {
  return (contextThread_ != nullptr && contextThread_->IsRunning()) ||
         Running();
}

void CLogContext::MainLoop() {}

void CLogContext::ReleaseThread() {
  SetRunning(false);
  if (contextThread_ == nullptr) return;
  // The thread object must never be destroyed while its body runs.
  while (contextThread_->IsRunning()) COsThread::Sleep(10);
  contextThread_->Finish(10);
  delete contextThread_;
  contextThread_ = nullptr;
}
