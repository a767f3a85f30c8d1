#include "norvlog-server/frame_decoder.h"

#include <cstring>
#include <ctime>

#include "norvlog-server/json_line.h"
#include "norvlog-server/payload_shape.h"
#include "norvlog-server/relay.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/norv_xml.h"
#include "records/log_names.h"
#include "xml/parsed_document.h"

namespace norvserver {
namespace {

// Where the messages go whose host name is no plain directory name.
const char kInvalidHostDir[] = "_invalid_";

// Records read from a payload whose root element must carry the record's
// tag: what DeSerializeFromMemory gives, parsed by the thread's own parser.
template <typename Record>
class CReceived : public Record {
 public:
  // `text` holds `length` bytes and a zero byte after them.
  bool Read(const char* text, unsigned int length, const char* tag) {
    if (!WithinPayloadShape(text, length)) return false;
    CParsedDocument doc(text, length);
    _xmlNode* root = doc.Root();
    if (root == nullptr) return false;
    const char* name = CNorvXML::GetNodeTag(root);
    if (name == nullptr || std::strcmp(name, tag) != 0) return false;
    const bool ok = this->DeSerialize(root);
    // The record's document must not keep a node of the one freed here.
    CNorvXML* own = this->Document();
    if (own != nullptr) own->SetCurNode(nullptr);
    return ok;
  }
};

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
  return text;
}

// The date of a stamp "YYYY-MM-DD ...", or today when it has none.
std::string DateOf(const char* stamp) {
  if (stamp != nullptr) {
    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i) {
      char c = stamp[i];
      ok = (i == 4 || i == 7) ? c == '-' : (c >= '0' && c <= '9');
    }
    if (ok && (stamp[10] == ' ' || stamp[10] == '\0')) {
      return std::string(stamp, 10);
    }
  }
  return Today();
}

// Appends the line (or JSON object) of `message` to the run, joining the
// segment before it when that is bound for the same file.
void AddLine(FrameRun& run, const CLogObjectMessage& message, bool json) {
  const char* host = message.HostName();
  const char* hostDir = host == nullptr ? norvnames::kDefaultHostName
                        : norvnames::IsPlainPathComponent(host)
                            ? host
                            : kInvalidHostDir;
  std::string name = DateOf(message.LogTime()) + (json ? ".jsonl" : ".log");
  if (run.segments.empty() || run.segments.back().name != name ||
      run.segments.back().hostDir != hostDir) {
    run.segments.push_back(
        Segment{hostDir, std::move(name), std::string(), 0});
  }
  ++run.segments.back().lines;
  std::string& text = run.segments.back().text;
  if (json) {
    AppendJsonMessage(text, message);
  } else if (!message.AppendLogData(text)) {
    text += " \n";
  }
}

// Decodes one frame into `run`. False when the frame is refused.
bool DecodeFrame(FrameRun& run, const char* frame, unsigned int size,
                 bool json) {
  const unsigned int type = CLogSocket::HeaderWord(frame, 1);
  const char* payload = frame + CLogSocket::kHeaderSize;
  const unsigned int length = size - CLogSocket::kHeaderSize;
  switch (type) {
    case LOGFRAME_HEARTBEAT:
      ++run.heartbeats;
      return true;
    case LOGFRAME_MESSAGE: {
      // A zero byte inside the payload would cut the text short.
      if (length == 0 || std::strlen(payload) != length) return false;
      CReceived<CLogObjectMessage> message;
      if (!message.Read(payload, length, "LogMessage")) return false;
      message.FromAddr(run.fromAddress.c_str());
      message.FromPort(run.fromPort);
      AddLine(run, message, json);
      if (run.relayFacility >= 0) {
        AppendRelayRecord(run.relayRecords, message, run.relayFacility);
        ++run.relayCount;
      }
      ++run.messages;
      return true;
    }
    case LOGFRAME_SETTINGS: {
      if (length == 0 || std::strlen(payload) != length) return false;
      CReceived<CLogSettings> settings;
      if (!settings.Read(payload, length, CLogSettings::NodeTag())) {
        return false;
      }
      ++run.settings;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void DecodeRun(FrameRun& run, bool json) {
  size_t at = 0;
  for (size_t i = 0; i < run.sizes.size() && !run.refused; ++i) {
    try {
      if (!DecodeFrame(run, &run.data[at], run.sizes[i], json)) {
        run.refused = true;
      }
    } catch (...) {
      run.refused = true;
    }
    at += run.sizes[i] + 1;
  }
  std::string().swap(run.data);
  std::vector<unsigned int>().swap(run.sizes);
}

}  // namespace norvserver
