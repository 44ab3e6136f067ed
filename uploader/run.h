// One run of Cindral: settings, scan, age filter, UUIDs and keys, uploads with up
// to three attempts each, local deletion, and the rewritten ledger.
#pragma once

namespace cindral {

inline constexpr int kUploadAttempts = 3;
inline constexpr const char* kUuidFileName = "cppuuid.txt";

// Returns the process exit code: 0 after a completed run (upload failures show
// only in the ledger), 2 when the run cannot proceed safely (the dump directory
// cannot be walked or entered, or the random source fails); in that case no
// upload was made and the ledger is untouched.
// The environment variables CINDRAL_REQUEST_TIMEOUT_MS and CINDRAL_RETRY_SCALE_MS
// (milliseconds) replace the client's request time-out and first retry pause, so
// that tests of faults that only a time-out ends stay short.
int Run(int argc, const char* const* argv);

}  // namespace cindral
