// For helper programs (which link helper_support, not test_support): a process
// that ends and leaves a child of its own to carry on with the same standard
// input and output, so that tests can look at a process whose creator has ended.
#pragma once

namespace testsupport {

// Ends the calling process at once with exit code 0 and lets a new child carry
// on. On POSIX the child is a fork and returns from this call; on Windows it is a
// new run of the same program, started with an argument CarriesOn recognises, and
// the call does not return.
void CarryOnInAChild();

// True in a process started by CarryOnInAChild on Windows (it then says first
// what the fork would have said on returning); false on POSIX.
bool CarriesOn(int argc, char** argv);

}  // namespace testsupport
