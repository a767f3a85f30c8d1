// The thread objects on which every thread of the library runs.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/os_thread.h"

// A COsThread named with a new GUID text; the body stays abstract.
// Destroying it joins the thread, so its body must have returned first.
class NORVLOGGER_API CLogThread : public COsThread {
 public:
  ~CLogThread() override;

 protected:
  CLogThread();
};

// Runs one member function of its owner as the thread body. The owner is
// not owned; the owner stops and destroys the thread object before itself.
template <typename T>
class CLogThreadTpl : public CLogThread {
 public:
  typedef void (T::*Body)();

  CLogThreadTpl(T* owner, Body body) : owner_(owner), body_(body) {}
  ~CLogThreadTpl() override = default;

 protected:
  // No exception leaves a thread body.
  int Run() override {
    try {
      (owner_->*body_)();
    } catch (...) {
    }
    return 0;
  }

 private:
  T* owner_;
  Body body_;
};
