/*
 * Collects received bytes in one growing buffer and cuts whole frames off its front, each into a
 * block of its own. Next appends first and then cuts at most one frame, so a caller repeats it
 * without data until it gives false.
 */
#include "server/frame_cutter.h"

#include <cstring>

#include "norvlogger/log_socket.h"

namespace {

// A pending buffer this large is given back once it is empty again.
const unsigned int kKeepCapacity = 64 * 1024;

}  // namespace

CFrameCutter::~CFrameCutter() { Drop(); }

bool CFrameCutter::Next(const char* data, unsigned int length, char** frame,
                        unsigned int& size) {
  refused_ = false;
  if (data != nullptr && length > 0) {
    // `~length_` is the most that can be added before the 32-bit sum wraps.
    if (length > ~length_) {
      Drop();
      refused_ = true;
      return false;
    }
    const unsigned int needed = length_ + length;
    // With capacity 256, start_ 100 and 50 bytes pending, 150 more need 200: too many for the 156
    // behind start_, but enough room once the pending bytes slide to the front.
    if (needed > capacity_ - start_) {
      if (needed <= capacity_) {
        std::memmove(pending_, pending_ + start_, length_);
      } else {
        unsigned int capacity = capacity_ < 256 ? 256 : capacity_;
        while (capacity < needed) {
          capacity = capacity > 0x7FFFFFFFu ? needed : capacity * 2;
        }
        char* grown = new char[capacity];
        if (length_ > 0) std::memcpy(grown, pending_ + start_, length_);
        delete[] pending_;
        pending_ = grown;
        capacity_ = capacity;
      }
      start_ = 0;
    }
    std::memcpy(pending_ + start_ + length_, data, length);
    length_ = needed;
  }
  // The length word alone is enough to refuse a frame before the rest of its header arrives.
  if (length_ < 4) return false;
  const char* head = pending_ + start_;
  const unsigned int payload = HeaderWord(head, 0);
  // The bound also keeps payload + 12 within 32 bits.
  if (payload > CLogSocket::kMaxPayload) {
    Drop();
    refused_ = true;
    return false;
  }
  const unsigned int frameSize = payload + CLogSocket::kHeaderSize;
  if (length_ < frameSize) return false;
  // Allocated before the counters change: if this throws, the frame is still pending.
  char* block = new char[frameSize + 1];
  std::memcpy(block, head, frameSize);
  block[frameSize] = '\0';
  if (frame != nullptr) {
    delete[] *frame;
    *frame = block;
  } else {
    delete[] block;
  }
  length_ -= frameSize;
  start_ += frameSize;
  if (length_ == 0) {
    start_ = 0;
    if (capacity_ > kKeepCapacity) Drop();
  }
  size = frameSize;
  return true;
}

void CFrameCutter::CopyPending(char* out) const {
  if (length_ > 0) std::memcpy(out, pending_ + start_, length_);
}

void CFrameCutter::Drop() {
  delete[] pending_;
  pending_ = nullptr;
  length_ = 0;
  start_ = 0;
  capacity_ = 0;
}

unsigned int CFrameCutter::HeaderWord(const char* header, unsigned int index) {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(header) + 4 * index;
  // Read as unsigned bytes, so that 0x80 and above are not sign-extended; 00 00 01 02 gives 258.
  return (static_cast<unsigned int>(p[0]) << 24) |
         (static_cast<unsigned int>(p[1]) << 16) |
         (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}
