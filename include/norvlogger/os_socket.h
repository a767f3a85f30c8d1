// A TCP client socket with bounded waits. Nothing here raises SIGPIPE, and the
// host's signal handling is never changed.
#pragma once

#include "norvlogger/export.h"

// Used by one thread at a time. A copy starts without a connection, so two
// objects never close one descriptor.
class NORVLOGGER_API COsSocket {
 public:
  COsSocket();
  COsSocket(const COsSocket& other);
  COsSocket& operator=(const COsSocket& other);
  virtual ~COsSocket();

  // Prepares a socket of `type` (0: TCP stream). `sendBuffer` and
  // `receiveBuffer` are buffer sizes in bytes asked of the kernel, 0 keeping
  // its default. The descriptor itself is made by Connect, once the address
  // family is known. False on a type other than 0.
  bool Create(int type, unsigned int sendBuffer, unsigned int receiveBuffer);
  // Whether Connect makes a blocking socket; default true after Create.
  bool SetBlocking(bool blocking);
  // Resolves `host` (a name, IPv4 or IPv6 text) and starts a connection to
  // the first address that accepts the attempt. With a non-blocking socket
  // the connection completes later; IsReady tells. False when no attempt
  // could be started.
  bool Connect(const char* host, unsigned short port);
  // Waits at most `timeoutMs` for status 1 (readable) or 2 (writable).
  // Above 0 when ready; 0 on time-out; below 0 on error. A socket that was
  // not made, or whose connection failed (SO_ERROR), is never ready.
  int IsReady(unsigned int timeoutMs, int status);
  // Sends every byte by the deadline: `length` on success, -1 on failure or
  // time-out (some bytes may have gone out). `flags` is reserved (0).
  int SendWithTimeout(const char* data, unsigned int length,
                      unsigned int timeoutMs, int flags);
  // Receives at most `size` bytes, waiting at most `timeoutMs`: the count,
  // 0 when the peer closed or on time-out, -1 on error.
  int ReceiveWithTimeout(char* buffer, unsigned int size,
                         unsigned int timeoutMs, int flags);
  // Closes the connection; the next Connect makes a new descriptor.
  void ShutDown();
  bool IsOpen() const;

 private:
  int fd_;
  bool created_;
  bool blocking_;
  unsigned int sendBuffer_;
  unsigned int receiveBuffer_;
};
