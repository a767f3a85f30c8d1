#include "norvlogger/log_thread.h"

#include "os/os_guid.h"

// COsThread keeps its own copy of the name, so the temporary text may go.
CLogThread::CLogThread() : COsThread(COsGuid::NewGuid().c_str()) {}

CLogThread::~CLogThread() = default;
