// The program's own options, read before the job line the way a toolkit reads its own options
// before the application sees the rest: drives to map, the Windows directory, the console front
// end, help, version and the log file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tw::frontend {

struct VolumeMapping {
    char letter = 0;     // upper case
    std::string source;  // what the volume opener takes: "PATH" or "PATH@N"
};

struct ProgramOptions {
    std::vector<VolumeMapping> volumes;
    std::string windowsDir;  // empty: the default
    bool console = false;
    bool help = false;
    bool version = false;
    std::string logFile;
    // --report or --report=json: the contiguity report instead of a job; --max-fragments N.
    enum class Report { None, Text, Json } report = Report::None;
    int maxFragments = 1;
    // The job line, joined for the quote pre-pass (see joinJobLine).
    std::string jobLine;
    // How many of the words the program options took (a closing "--" included): on Windows the
    // job line is the raw command line from the next word on.
    std::size_t programWords = 0;
    // Not empty when an option was wrong; the program says so and ends with the usage status.
    std::string error;
};

// args are the words after the program path. Program options are taken while they lead; the first
// other word starts the job line.
ProgramOptions parseProgramOptions(const std::vector<std::string>& args);

// Joins words with single blanks. The shell has already removed the quotes the user typed, so a
// word with a blank, and the value after "/dir", are put back in double quotes for the pre-pass.
std::string joinJobLine(const std::vector<std::string>& words);

// The text of --help.
std::string helpText(const std::string& program);

}  // namespace tw::frontend
