// What the system under the tests does differently from the one the code is
// written for, for the few tests that must scale down or skip there.
#pragma once

namespace testsupport {

// Whether one write appended to a file by each of several processes at once
// lands whole. Linux and Windows append every write whole; Wine writes a long one
// in page-sized pieces that other processes' writes can come between.
bool AppendsLandWholeAcrossProcesses();

// Whether every call on a kernel object, of every process, goes through one
// server process (Wine's wineserver) instead of a kernel that takes them in
// parallel: loads of many processes at once queue there.
bool ObjectCallsShareOneServer();

}  // namespace testsupport
