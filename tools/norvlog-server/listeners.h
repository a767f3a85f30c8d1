// norvlog-server's listening sockets, one for each address that the --bind
// name or address stands for, and the number of connections the process's
// file limit leaves room for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norvserver {

// Listens on every address `bind` resolves to (for a name each of its
// addresses, IPv4 and IPv6 alike), all on `port` ("0": one free port for
// all of them), and prints "listening on ADDR:PORT" for each on standard
// output. The sockets go to `fds`. An address that cannot be bound while
// another can is reported on standard error and left out; false, with a
// message on standard error, when none can be.
bool OpenListeners(const std::string& bind, const std::string& port,
                   std::vector<int>& fds);

// Raises the soft limit of open files to the hard one and returns how many
// connections fit below it, at most `wanted`: room is kept for the output
// files and the server's own descriptors.
size_t ConnectionSlots(size_t wanted);

}  // namespace norvserver
