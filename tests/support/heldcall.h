#pragma once

#include <functional>

// A system call held at the very moment a race needs: this thread's first call of `number` (with the second
// argument `second`, when given) waits until `meanwhile` has run in another thread, then goes on. A seccomp
// filter hands the calls to that thread; it stays for the rest of the process and its children, whose calls
// go on at once, so use it in a child process of the test only.
namespace HeldCall {

// False when the filter cannot be installed.
bool holdFirst(long number, const std::function<void()>& meanwhile);
bool holdFirst(long number, unsigned long second, const std::function<void()>& meanwhile);

} // namespace HeldCall
