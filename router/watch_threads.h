// The router program's two watch threads. monitorAgentServerThread carries the
// program's role (router/brannock_role.h); MonitorCECPServerThread
// ties the program's life to its parent (the desktop client) and ends the whole
// process with exit code 1 when that ends.
#pragma once

// The role thread: runs BrannockRole::run on the process-wide role (every
// 2000 ms, and at once when another router that serves ends, it looks whether
// this program must take the router role or stand by). Never returns.
[[noreturn]] void monitorAgentServerThread();

// Waits for the parent process (or, when its id cannot be read, the first
// process named "DomoraLogin.exe") to end, and then ends the process with exit
// code 1; at once when that process cannot be opened or waited on, saying why
// when it is not simply gone.
[[noreturn]] void MonitorCECPServerThread();
