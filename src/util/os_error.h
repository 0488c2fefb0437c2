// Operating-system error texts in one form everywhere: "{message} (os error {n})",
// for instance "No space left on device (os error 28)".
//
// The page sorts failures by words in these texts ("os error 28", "space", "permission
// denied"), so the message is always the C locale's English one, whatever the user's
// locale. Every function is thread-safe.
#pragma once

#include <string>
#include <system_error>

namespace tovalmie {

// The text of OS error number `errnum`: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The text of the calling thread's current errno. Read errno before anything else can
// change it, that is, right after the failing call.
std::string last_os_error_text();

// The text of an error code. Codes of the generic and system categories are OS error
// numbers and get the form above; any other category gives its own message.
std::string os_error_text(const std::error_code& code);

}  // namespace tovalmie
