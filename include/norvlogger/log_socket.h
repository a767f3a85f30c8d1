// The TCP connection to a log server and its length-prefixed frames.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/os_socket.h"

// A frame: three big-endian 32-bit words (payload length, frame type,
// reserved 0) and the payload.
enum ELogFrameType : unsigned int {
  LOGFRAME_HEARTBEAT = 0,
  LOGFRAME_MESSAGE = 1,
  LOGFRAME_SETTINGS = 2,
};

// Used by one thread at a time; takes no lock.
class NORVLOGGER_API CLogSocket : public COsSocket {
 public:
  static const unsigned int kHeaderSize = 12;
  // The largest payload a received header may announce; a larger one drops
  // the pending bytes, so no peer makes us allocate without limit.
  static const unsigned int kMaxPayload = 16u * 1024u * 1024u;

  CLogSocket();
  // A copy starts without pending bytes and without a connection.
  CLogSocket(const CLogSocket& other);
  CLogSocket& operator=(const CLogSocket& other);
  ~CLogSocket() override;

  // 0 when connected, -99999 after three failed attempts.
  int ConnectToLogServer(CLogSettings* settings);
  // The result of SendWithTimeout (3000 ms), read by callers as signed.
  virtual unsigned int SendData(const char* data, unsigned int length);
  // The next complete frame: `*frame` gets a new[] block of the frame plus
  // one zero byte, and the result is the frame's size. 0 when none arrived.
  virtual unsigned int RecvData(char** frame);

  // Writes the 12-byte header of a frame into `out`.
  static void PutHeader(char* out, unsigned int payloadLength,
                        unsigned int frameType);

 protected:
  // Appends received bytes and cuts off the first complete frame.
  virtual bool IsDataCompleted(const char* data, unsigned int length,
                               char** frame, unsigned int& size);

 private:
  char name_[160];
  char* pending_;
  unsigned int pendingLength_;
};
