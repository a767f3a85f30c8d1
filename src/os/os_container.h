// Lists of owned texts.
#pragma once

#include <vector>

class COsContainer {
 public:
  // Appends a new copy of every text of `src` (nulls skipped) to `dst`,
  // after releasing the texts `dst` held.
  static void Copy(const std::vector<char*>* src, std::vector<char*>* dst);
  // Releases every text and empties the list.
  static void Clear(std::vector<char*>* list);
};
