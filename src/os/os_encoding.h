// Conversion of the host's narrow texts to UTF-8.
#pragma once

class COsEncoding {
 public:
  // Stores in `*out` a new[] UTF-8 copy of `src` read in `codePage` (null:
  // the code set of the environment's locale, Windows-1252 when that is
  // plain ASCII). Text already in a UTF-8 locale passes unchanged, invalid
  // sequences becoming U+FFFD; bytes that cannot be converted become U+FFFD.
  // False only for a null `src` or `out`. Thread safe.
  static bool AnsiToUTF8(const char* src, const char* codePage, char** out);
  // True when AnsiToUTF8(src, null, ...) gives `src` back unchanged, as it
  // does for a text of ASCII bytes (so the caller may skip the copy). False
  // for null. Thread safe.
  static bool IsUnchangedAnsi(const char* src);
};
