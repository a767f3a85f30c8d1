#include "norvlog-server/frame_budget.h"

#include <algorithm>

namespace norvserver {
namespace {

// Measured on the largest message the parser takes (a text of 10 MB): the
// frame, the parser's input and text buffers, the record's copy and the
// line add up to about five times the frame at the peak.
const size_t kCostFactor = 6;
// What decoding a frame takes whatever its size: records, nodes, the
// segment.
const size_t kCostPerFrame = 512;

}  // namespace

size_t CFrameBudget::Cost(size_t bytes) {
  return bytes * kCostFactor + kCostPerFrame;
}

bool CFrameBudget::Ask(unsigned long long id, size_t cost) {
  if (std::find(asking_.begin(), asking_.end(), id) == asking_.end()) {
    asking_.push_back(id);
  }
  if (asking_.front() != id) return false;
  if (large_ > 0 && large_ + cost > kLargeTotal) return false;
  asking_.pop_front();
  large_ += cost;
  return true;
}

void CFrameBudget::Withdraw(unsigned long long id) {
  auto found = std::find(asking_.begin(), asking_.end(), id);
  if (found != asking_.end()) asking_.erase(found);
}

}  // namespace norvserver
