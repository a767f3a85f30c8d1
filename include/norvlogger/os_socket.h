// A TCP client socket with bounded waits. Nothing here raises SIGPIPE, and the
// host's signal handling is never changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
  // the first of its addresses that accepts the attempt; the others are
  // kept, in the resolver's order, for IsReady. With a non-blocking socket
  // the connection completes later; IsReady tells. False when no attempt
  // could be started.
  bool Connect(const char* host, unsigned short port);
  // Connect over the addresses of every text of `hosts` in turn, as if one
  // name had resolved to all of them.
  bool ConnectToAny(const char* const* hosts, unsigned int count,
                    unsigned short port);
  // Waits at most `timeoutMs` for status 1 (readable) or 2 (writable).
  // Above 0 when ready; 0 on time-out; below 0 on error. A socket that was
  // not made, or whose connection failed (SO_ERROR), is never ready. While a
  // connection is under way, a failed address gives way to the next one
  // within the same wait, each address getting at least an equal share of
  // what is left of it.
  int IsReady(unsigned int timeoutMs, int status);
  // Sends every byte by the deadline: `length` on success, -1 on failure,
  // -2 when the deadline passed (some bytes may have gone out). `flags` is
  // reserved (0).
  int SendWithTimeout(const char* data, unsigned int length,
                      unsigned int timeoutMs, int flags);
  // Receives at most `size` bytes, waiting at most `timeoutMs`: the count,
  // 0 when the peer closed or on time-out, -1 on error.
  int ReceiveWithTimeout(char* buffer, unsigned int size,
                         unsigned int timeoutMs, int flags);
  // Ends the sending side (the peer reads to its end): false when the
  // connection is already gone.
  bool ShutDownSending();
  // After ShutDownSending: reads and discards what the peer sends, waiting
  // at most `timeoutMs` for its orderly close. 1 when the peer closed in
  // order after every byte sent had reached it while it read (a peer that
  // closes with input unread, or that gets bytes after it closed, resets
  // instead); 0 while still waiting; -1 on a reset or error. May be called
  // again after 0.
  int AwaitPeerClose(unsigned int timeoutMs);
  // Closes the connection with a reset, so that the peer's kernel drops
  // what its reader has not taken.
  void Abort();
  // Closes the connection; the next Connect makes a new descriptor.
  void ShutDown();
  bool IsOpen() const;

 private:
  // Opens a socket for addresses_[nextAddress_] onward and starts a
  // connection on the first that accepts the attempt.
  bool StartNextAddress();

  int fd_;
  bool created_;
  bool blocking_;
  unsigned int sendBuffer_;
  unsigned int receiveBuffer_;
  // The resolved addresses (raw socket addresses) of the connection under
  // way, and the index of the next one to try; empty once connected.
  std::vector<std::string> addresses_;
  size_t nextAddress_;
  bool peerClosed_;
};
