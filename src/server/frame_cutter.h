// Cuts the frames (a 12-byte header of three big-endian words, then the
// payload) out of a received byte stream. Owns the bytes still pending;
// used by one thread at a time and takes no lock. Shared by CLogSocket and
// norvlog-server, so both read a stream the same way.
#pragma once

class CFrameCutter {
 public:
  CFrameCutter() = default;
  ~CFrameCutter();
  CFrameCutter(const CFrameCutter&) = delete;
  CFrameCutter& operator=(const CFrameCutter&) = delete;

  // Appends `length` bytes (none: looks only at what is pending) and cuts
  // off the first complete frame: `*frame` (when not null) gets a new[]
  // block of the frame plus one zero byte, any block it held is released,
  // and `size` the frame's size. False when no frame is complete. A header
  // announcing more than CLogSocket::kMaxPayload drops the pending bytes,
  // sets Refused and gives false. May throw std::bad_alloc.
  bool Next(const char* data, unsigned int length, char** frame,
            unsigned int& size);

  // True when the last Next refused a header: the stream is out of step.
  bool Refused() const { return refused_; }
  unsigned int PendingLength() const { return length_; }
  // Releases the pending bytes; Refused stays as it is.
  void Drop();
  void ClearRefused() { refused_ = false; }
  // Copies the PendingLength() pending bytes to `out`.
  void CopyPending(char* out) const;

  // Big-endian word `index` (0 length, 1 type, 2 reserved) of a header.
  static unsigned int HeaderWord(const char* header, unsigned int index);

 private:
  // The pending bytes start at pending_ + start_, so cutting a frame off
  // moves nothing; the room grows by doubling, so a large frame arriving in
  // small pieces is not copied over and over.
  char* pending_ = nullptr;
  unsigned int length_ = 0;
  unsigned int start_ = 0;
  unsigned int capacity_ = 0;
  bool refused_ = false;
};
