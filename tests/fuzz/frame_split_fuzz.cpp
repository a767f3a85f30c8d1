// The frame cutter fed a byte stream whole and in arbitrary pieces yields
// the same frames, and refuses an oversize header at the same point.
// Byte 0 seeds the piece sizes; the rest is the stream.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "norvlogger/log_socket.h"

namespace {

class Cutter : public CLogSocket {
 public:
  // Feeds `length` bytes and collects every frame then complete. False once
  // a header was refused.
  bool Feed(const char* data, unsigned int length,
            std::vector<std::string>& frames) {
    char* frame = nullptr;
    unsigned int size = 0;
    while (IsDataCompleted(data, length, &frame, size)) {
      if (frame == nullptr || frame[size] != '\0') std::abort();
      frames.emplace_back(frame, size);
      data = nullptr;
      length = 0;
    }
    delete[] frame;
    return !FrameRefused();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned int seed = data[0] | 1u;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const unsigned int length = static_cast<unsigned int>(size - 1);

  std::vector<std::string> whole;
  Cutter one;
  const bool wholeOk = one.Feed(stream, length, whole);

  std::vector<std::string> pieces;
  Cutter many;
  bool piecesOk = true;
  for (unsigned int at = 0; at < length && piecesOk;) {
    seed = seed * 1103515245u + 12345u;
    unsigned int piece = 1 + (seed >> 16) % 64;
    if (piece > length - at) piece = length - at;
    piecesOk = many.Feed(stream + at, piece, pieces);
    at += piece;
  }
  if (length == 0) piecesOk = many.Feed(stream, 0, pieces);

  if (wholeOk != piecesOk || whole != pieces) std::abort();
  for (const std::string& f : whole) {
    if (f.size() < CLogSocket::kHeaderSize ||
        CLogSocket::HeaderWord(f.data(), 0) + CLogSocket::kHeaderSize !=
            f.size()) {
      std::abort();
    }
  }
  // What is left pending is the same, and less than one frame.
  if (wholeOk && one.PendingLength() != many.PendingLength()) std::abort();
  return 0;
}
