// The TCP connection to a log server and its length-prefixed frames.
#pragma once

#include <atomic>

#include "norvlogger/export.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/os_socket.h"

class CFrameCutter;

// Host macros of these names are saved and restored, as in log_types.h.
#pragma push_macro("LOGFRAME_HEARTBEAT")
#undef LOGFRAME_HEARTBEAT
#pragma push_macro("LOGFRAME_MESSAGE")
#undef LOGFRAME_MESSAGE
#pragma push_macro("LOGFRAME_SETTINGS")
#undef LOGFRAME_SETTINGS
// A frame: three big-endian 32-bit words (payload length, frame type,
// reserved 0) and the payload.
enum ELogFrameType : unsigned int {
  LOGFRAME_HEARTBEAT = 0,
  LOGFRAME_MESSAGE = 1,
  LOGFRAME_SETTINGS = 2,
};
#pragma pop_macro("LOGFRAME_SETTINGS")
#pragma pop_macro("LOGFRAME_MESSAGE")
#pragma pop_macro("LOGFRAME_HEARTBEAT")

// Used by one thread at a time; takes no lock.
class NORVLOGGER_API CLogSocket : public COsSocket {
 public:
  static constexpr unsigned int kHeaderSize = 12;
  // The largest payload a received header may announce; a larger one drops
  // the pending bytes, so no peer makes us allocate without limit.
  static constexpr unsigned int kMaxPayload = 16u * 1024u * 1024u;
  // How long ConfirmDelivery waits for the server's orderly close.
  static constexpr unsigned int kDeliveryWaitMs = 3000;

  CLogSocket();
  // A copy starts without pending bytes and without a connection.
  CLogSocket(const CLogSocket& other);
  CLogSocket& operator=(const CLogSocket& other);
  ~CLogSocket() override;

  // The next complete frame: `*frame` gets a new[] block of the frame plus
  // one zero byte, and the result is the frame's size. 0 when none arrived
  // (each receive waits at most 10000 ms) or the stream announced a frame
  // above the bound; the pending bytes are dropped then.
  virtual unsigned int RecvData(char** frame);
  // The result of SendWithTimeout (3000 ms), read by callers as signed.
  virtual unsigned int SendData(const char* data, unsigned int length);

  // 0 when connected, -99999 after three failed attempts (each waits at
  // most 3000 ms for the connection and pauses 1000 ms after a failure).
  int ConnectToLogServer(CLogSettings* settings);
  // Ends a connection whose frames must be known to have been read: ends
  // the sending side and waits at most kDeliveryWaitMs for the server's
  // orderly close, reading and dropping what it sends. 1 when the server
  // closed in order after reading every byte sent; 0 when the wait ran out
  // (or was cancelled); -1 on a reset or an error. The connection is closed
  // in every case, with a reset unless 1, so that a server still holding
  // unread frames drops them rather than reading them late.
  int ConfirmDelivery();
  // Closes the connection and clears FrameRefused; the pending bytes stay.
  void ShutDown();
  // With a flag, every wait of ConnectToLogServer and ConfirmDelivery ends
  // early (as a failure) once `*keepWaiting` is false. Null: never.
  void CancelWaitsUnless(const std::atomic<bool>* keepWaiting);

  // True when the last IsDataCompleted refused a header (payload above
  // kMaxPayload): the stream is out of step and should be closed.
  bool FrameRefused() const;
  unsigned int PendingLength() const;

  // Writes the 12-byte header of a frame into `out`.
  static void PutHeader(char* out, unsigned int payloadLength,
                        unsigned int frameType);
  // Reads big-endian word `index` (0 length, 1 type, 2 reserved) of a header.
  static unsigned int HeaderWord(const char* header, unsigned int index);

 protected:
  // Appends received bytes and cuts off the first complete frame. With no
  // new bytes (`length` 0) it only looks for a frame already pending. A
  // header announcing more than kMaxPayload drops the pending bytes, sets
  // FrameRefused and gives false; the next call clears it.
  virtual bool IsDataCompleted(const char* data, unsigned int length,
                               char** frame, unsigned int& size);
  // Releases the pending bytes.
  void DropPending();

 private:
  // False once the owner's flag says to stop waiting.
  bool MayWait() const;

  char name_[160];
  // The received bytes not yet handed out; made on the first receive.
  CFrameCutter* cutter_;
  const std::atomic<bool>* keepWaiting_;
};
