// Process and thread set-up of libxml2 for the XML layer.
#pragma once

namespace norvxml {

// Initialises the parser once per process and installs silent error
// handlers on the calling thread (libxml2 keeps them per thread), so the
// library never prints. Call before any libxml2 work on a thread; cheap
// after the first call.
void PrepareThread();

// Options of every parse: no network, no messages, no entity substitution,
// no external DTD, default depth and size limits.
int ParseOptions();

}  // namespace norvxml
