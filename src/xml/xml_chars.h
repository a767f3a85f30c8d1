// The characters an XML document may hold, in UTF-8.
#pragma once

#include <cstddef>

namespace norvxml {

// Length of the valid UTF-8 sequence of an XML character at `p`, or 0 for a
// byte that starts none (a control character, a surrogate, U+FFFE, U+FFFF,
// an overlong or cut-off sequence). Stops at the first byte that does not
// fit, so it never reads past a terminating zero.
size_t XmlCharLength(const unsigned char* p);

}  // namespace norvxml
