// The router program's two watch threads. monitorAgentServerThread takes over
// the router role once the other router instance has gone; MonitorCECPServerThread
// ties the program's life to its parent (the desktop client) and ends the whole
// process with exit code 1 when that ends.
#pragma once

#include <atomic>

// Set while another router instance serves and this one runs only the CECP
// client; written by main before the monitor starts, then only by the monitor.
extern std::atomic<bool> clientOnlyMode;

// Every 2000 ms, in client-only mode: once no other router answers, starts the
// router server. Never returns.
[[noreturn]] void monitorAgentServerThread();

// Waits for the parent process (or, when its id cannot be read, the first
// process named "DomoraLogin.exe") to end, and then ends the process with exit
// code 1; at once when that process cannot be opened or waited on, saying why
// when it is not simply gone.
[[noreturn]] void MonitorCECPServerThread();
