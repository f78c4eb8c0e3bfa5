// The job line: the option grammar (with its quote pre-pass) that turns command-line text into a
// job, and the text the job window builds back from its option controls.
#pragma once

#include <string>
#include <vector>

#include "engine/debug_log.h"
#include "engine/volume_state.h"
#include "platform/api.h"

namespace tw::frontend {

// The first quoted section becomes one word (opening quote kept, blanks turned into "%"); its
// exact text, blanks included, is the directory.
struct QuotePrePassResult {
    std::string rebuilt;
    std::string directory;
};
QuotePrePassResult QuotePrePass(const std::string& line);

// Splits at every single blank, keeping empty words (two blanks give an empty word).
std::vector<std::string> SplitWords(const std::string& line);

// What the parser does to the rest of the program as it meets options, in the order they are met.
class JobLineTarget {
  public:
    virtual ~JobLineTarget() = default;
    // An OK box without icon, titled with the application title; returns when dismissed.
    virtual void showMessage(const std::string& text) = 0;
    // "/dbg": DebugEnabled is already set; show the debug window modeless.
    virtual void showDebugWindow() = 0;
    // "/low", "/normal", "/high": set the process priority at once.
    virtual void setPriority(platform::DWORD priorityClass) = 0;
    // "/setshell": hide the job and working windows, show the context-menu settings window.
    virtual void showContextSettings() = 0;
};

// The job as parsed. The shared options (DriveRoot, JobDirectory, CloseWhenDone, ShutdownWhenDone,
// VssSafeMode, DebugEnabled) are written into the volume state as they are met.
struct JobRequest {
    std::string Action;  // "d", "o", "c", "full" or empty
    bool Minimized = false;
    bool contextSettings = false;  // "/setshell" ended the parsing: no job runs
    bool invalidArgument = false;  // a word that is no option ended the parsing: no job runs
    std::string invalidWord;
    bool runsJob() const { return !contextSettings && !invalidArgument; }
};

// Parses line, applying each option as it is met. Ends with the "CDM_line arguments: " log line
// when DebugEnabled and every word was read.
JobRequest ParseJobLine(const std::string& line, engine::VolumeState& vs, engine::DebugLog& log,
                        JobLineTarget& target);

// The five fragments of the job line, each empty or one option with its leading blank.
struct JobFragments {
    std::string ActionArg = " /d";
    std::string PriorityArg = " /normal";
    std::string MinimizedArg;
    std::string WhenDoneArg;
    std::string VssArg;
};

// "/drv " + the drive letter and colon of driveRoot, then the fragments in their fixed order.
std::string BuildJobArgs(const std::string& driveRoot, const JobFragments& f);

}  // namespace tw::frontend
