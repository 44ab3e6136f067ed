// How the router finds the process it lives beside: its own parent, or the
// desktop client by the image name of its program.
#pragma once

#include <cstdint>
#include <string>

// The id of the process that created `pid`, or -1 when it cannot be read (see
// platform::GetParentProcessId for what "created" means once that process has
// ended).
std::int64_t getParentProcessId(std::uint32_t pid);

// The id of the first running process, in snapshot order, whose image name
// equals `name` ignoring the case of the ASCII letters; 0 when there is none.
// Image names of 100 characters or more do not fit the comparison and never
// match; the search goes on past them. Neither does a name that the system may
// have cut (see platform::ProcessEntry).
std::uint32_t findProcessIdByName(const std::string& name);
