/*
 * Deep-copies and empties lists of owned texts, with COsString making and releasing each text.
 */
#include "os/os_container.h"

#include "os/os_string.h"

void COsContainer::Copy(const std::vector<char*>* src,
                        std::vector<char*>* dst) {
  if (dst == nullptr || src == dst) return;
  Clear(dst);
  if (src == nullptr) return;
  // Room for every text comes first, so push_back cannot throw and leak a fresh copy.
  dst->reserve(src->size());
  for (const char* text : *src) {
    if (text == nullptr) continue;
    char* copy = nullptr;
    COsString::Copy(text, &copy);
    dst->push_back(copy);
  }
}

void COsContainer::Clear(std::vector<char*>* list) {
  if (list == nullptr) return;
  for (char*& text : *list) COsString::Release(&text);
  list->clear();
}
