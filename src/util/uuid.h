// Random (version 4) UUIDs for meeting, segment and job ids: lower-case
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b. Thread-safe.
#pragma once

#include <string>

namespace tovalmie {

// A new version 4 UUID from the OS random source.
std::string new_uuid_v4();

}  // namespace tovalmie
