// Writing the message element as text: the XML layer's document against the
// direct writer that forwarding uses, for a typical record and for one whose
// text needs escaping throughout.
#include <benchmark/benchmark.h>

#include <string>

#include "norvlogger/log_object_message.h"
#include "records/log_message_text.h"

namespace {

CLogObjectMessage SampleMessage(bool escaped) {
  CLogObjectMessage message;
  message.HostName("Default");
  message.LogClassName("Reader");
  message.ThreadID(6700);
  message.LogLevel(INFO);
  message.LogMesssage(
      escaped ? "a<b & c>d\r\n\xc3\xa9t\xc3\xa9 \x01\xff <<&&>> \xe2\x82\xac"
              : "Started reading the input file, 4096 bytes per block");
  return message;
}

void BM_XmlLayerText(benchmark::State& state) {
  CLogObjectMessage message = SampleMessage(state.range(0) != 0);
  for (auto _ : state) {
    char* text = nullptr;
    message.SerializeToMemory(&text);
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XmlLayerText)->Arg(0)->Arg(1);

void BM_DirectText(benchmark::State& state) {
  CLogObjectMessage message = SampleMessage(state.range(0) != 0);
  std::string frame;
  for (auto _ : state) {
    frame.assign(12, '\0');
    norvrecords::AppendLogMessageXml(message, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectText)->Arg(0)->Arg(1);

}  // namespace
