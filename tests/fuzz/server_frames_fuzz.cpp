// norvlog-server's handling of one connection's byte stream (Feed), from
// the framing through the records to its output files. Byte 0 chooses the
// output form, byte 1 seeds the piece sizes; the rest is the stream.

#include <cstdint>
#include <memory>

#include "fuzz_dir.h"
#include "norvlog-server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned long runs = 0;
  if (size < 2) return 0;
  // The output directory grows with every host name seen; start afresh now
  // and then.
  if (++runs % 2048 == 0) norvfuzz::ClearScratchDir();
  norvserver::Options options;
  options.dir = norvfuzz::ScratchDir();
  options.json = (data[0] & 1) != 0;
  unsigned int seed = data[1] | 1u;
  const char* stream = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  auto server = std::make_unique<norvserver::CServer>(options);
  norvserver::Connection connection;
  connection.address = "192.0.2.7";
  connection.port = 5000;
  for (size_t at = 0; at < length;) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 4096;
    if (piece > length - at) piece = length - at;
    if (!server->Feed(connection, stream + at,
                      static_cast<unsigned int>(piece))) {
      break;
    }
    at += piece;
  }
  return 0;
}
