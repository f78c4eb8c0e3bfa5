// The contiguity report (--report): the job's volume, or the folder of its "/dir", read only,
// every fragmented file and directory with its path, size, fragments and first cluster, most
// fragments first, then the totals; as text or as one JSON document. The exit status tells a
// script whether every file is within the allowed number of fragments.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "analysis/volume_figures.h"
#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::frontend {

inline constexpr int kExitOverFragmentLimit = 10;  // --report: a file has more fragments than allowed

struct ReportRequest {
    bool json = false;
    std::int32_t maxFragments = 1;  // a file of this many fragments or fewer counts as in one piece
    std::string jobLine;            // read for its "/drv" and "/dir" only
};

// What the report says, ready to be written.
struct ContiguityReport {
    std::string root;  // "C:\" or "C:\FOLDER\"
    std::string fileSystem;
    bool dirty = false;
    std::int32_t maxFragments = 1;
    analysis::VolumeFigures figures;
    std::int64_t filesOverLimit = 0;
};

std::string ReportText(const ContiguityReport& r);
std::string ReportJson(const ContiguityReport& r);
// A JSON string literal of text; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);

// Reads the volume and writes the report to out, warnings and errors to err. Returns the exit
// status: 0 every file within the limit, kExitOverFragmentLimit otherwise; the job-line, volume and
// folder statuses of a job when the report cannot be made.
int RunContiguityReport(platform::Api& api, platform::Toolkit& tk, const ReportRequest& request, std::ostream& out,
                        std::ostream& err);

}  // namespace tw::frontend
