// The pool of message record blocks, as seen from outside the allocator.
#pragma once

namespace norvrecords {

// Around a fork: takes the pool's lock in the forking thread, and gives it
// back afterwards; in the child, where no other thread survives, it is made
// anew. The pool's blocks stay valid in both processes.
void LockMessagePoolForFork();
void UnlockMessagePoolAfterFork(bool inChild);

}  // namespace norvrecords
