// The start-up checks and their log lines: rights, the system version, the file-system
// privileges, then the hand-over to the job window and the command line.
#pragma once

#include <string>

#include "platform/api.h"

namespace tw::frontend {

struct OsVersion {
    platform::DWORD major = 0;
    platform::DWORD minor = 0;
    // Major, ".", minor in plain decimal ("5.1", "10.0").
    std::string text;
};

// Fills version from GetVersionExA with a 148-byte record; zero fields when the query fails.
void GetOSVersion(platform::Api& api, OsVersion& version);

// The leading decimal number of a text ("5.1" -> 5.1, "10.0" -> 10, "x" -> 0).
double leadingNumber(const std::string& text);

// Registers the common-control classes of the image combo box. Nothing to register behind the
// toolkit seam; kept as the start-up step it is, and it cannot fail.
void InitCommonControlClasses();

inline constexpr const char* kOldWindowsMessage =
    "Tidewell requires Windows XP or higher (2003 server, Vista) to run.\r\n"
    "The detected Windows version does not meet the minimum requirements.\r\n\r\n"
    "The program will now terminate.";

}  // namespace tw::frontend
