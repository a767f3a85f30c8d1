// Frames as a client sends them, built for tests: the 12-byte header and
// the XML text of a record.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/xml_object.h"

namespace norvtest {

// The header of a frame announcing `length` payload bytes of `type`.
inline std::string HeaderOf(unsigned int length, unsigned int type) {
  char header[CLogSocket::kHeaderSize];
  CLogSocket::PutHeader(header, length, type);
  return std::string(header, sizeof(header));
}

inline std::string FrameOf(unsigned int type, const std::string& payload) {
  return HeaderOf(static_cast<unsigned int>(payload.size()), type) + payload;
}

// The XML text of `record`, as a message or settings frame carries it.
inline std::string XmlOf(CXMLObject& record) {
  char* text = nullptr;
  EXPECT_TRUE(record.SerializeToMemory(&text));
  std::string xml = text != nullptr ? text : "";
  delete[] text;
  return xml;
}

// A message frame of host `host` with `text`, stamped `stamp`, so that
// the server's file is named by the stamp's date.
inline std::string StampedMessageFrame(const std::string& host,
                                       const std::string& text,
                                       const char* stamp) {
  CLogObjectMessage message;
  message.HostName(host.c_str());
  message.LogTime(stamp);
  message.ThreadID(4660);
  message.LogMesssage(text.c_str());
  return FrameOf(LOGFRAME_MESSAGE, XmlOf(message));
}

}  // namespace norvtest
