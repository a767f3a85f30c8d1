// Conversion of the host's narrow texts to UTF-8.
#pragma once

class COsEncoding {
 public:
  // Stores in `*out` a new[] UTF-8 copy of `src` read in `codePage` (null:
  // the code set of the environment's locale). Text already in a UTF-8
  // locale passes unchanged, invalid sequences becoming U+FFFD. Where the
  // code set is plain ASCII (the C and POSIX locales), a text that is valid
  // UTF-8 passes unchanged and any other is read as Windows-1252. Bytes that
  // cannot be converted become U+FFFD. False only for a null `src` or
  // `out`. Thread safe.
  static bool AnsiToUTF8(const char* src, const char* codePage, char** out);
  // True when AnsiToUTF8(src, null, ...) gives `src` back unchanged, as it
  // does for a text of ASCII bytes and, in a UTF-8 or plain ASCII locale,
  // for valid UTF-8 (so the caller may skip the copy). False for null.
  // Thread safe.
  static bool IsUnchangedAnsi(const char* src);
};
