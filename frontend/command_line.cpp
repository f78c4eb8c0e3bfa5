/*
 * Turns a job line into a job, and builds such a line from the job window's fragments.
 * QuotePrePass lifts out a quoted folder and hides its blanks, SplitWords cuts the rest, and
 * ParseJobLine applies each option to the volume state, the job or the target as it is met.
 * Options met before an invalid word therefore stay applied.
 */
#include "frontend/command_line.h"

#include <cstddef>

#include "frontend/text.h"

namespace tw::frontend {

using namespace tw::platform;

namespace {

bool startsAsOption(const std::string& word) {
    return !word.empty() && (word[0] == '-' || word[0] == '/');
}

// Both spellings of an option: "-name" and "/name".
bool isOption(const std::string& lowered, const char* name) {
    // The rest of the word must equal name in full, so "/d" matches neither "/drv" nor "/dir". The
    // names are lower case, so the word has to be lowered first.
    return lowered.size() > 1 && (lowered[0] == '-' || lowered[0] == '/') &&
           lowered.compare(1, std::string::npos, name) == 0;
}

}  // namespace

QuotePrePassResult QuotePrePass(const std::string& line) {
    QuotePrePassResult r;
    int state = 0;  // 0: no quote yet; 1: inside the first quoted section; 2: after it
    for (const char c : line) {
        if (state == 1) {
            if (c == '"') {
                // The closing quote is dropped, and later quotes are copied like other characters:
                // /dir "C:\My Docs" /d gives rebuilt /dir "C:\My%Docs /d and directory C:\My Docs.
                // Without a closing quote the section runs to the end of the line.
                state = 2;
                continue;
            }
            r.directory += c;
            r.rebuilt += c == ' ' ? '%' : c;
            continue;
        }
        r.rebuilt += c;
        if (state == 0 && c == '"') state = 1;
    }
    return r;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', start);
        // An empty line still gives one empty word, and a trailing blank adds one at the end.
        words.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return words;
}

namespace {

// A job folder with "." and ".." components taken out as the system takes them out of a path
// ("Data\.\Old\.." is "Data"; ".." at the top stays at the top), so that the walk, which
// puts the folder before every name it opens, never meets them; a folder without them is kept
// exactly as written.
std::string WithoutDotComponents(const std::string& folder) {
    std::vector<std::string> parts;
    bool dots = false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = folder.find('\\', start);
        parts.push_back(folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        dots = dots || parts.back() == "." || parts.back() == "..";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Only a folder with dot components is rebuilt, and then doubled and trailing backslashes go
    // too. "Data\.." comes out empty, which stands for the whole volume.
    if (!dots) return folder;
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string& part : kept) out += (out.empty() ? "" : "\\") + part;
    return out;
}

}  // namespace

JobRequest ParseJobLine(const std::string& line, engine::VolumeState& vs, engine::DebugLog& log,
                        JobLineTarget& target) {
    JobRequest job;
    const QuotePrePassResult pre = QuotePrePass(line);
    // Holds the quoted text, drive included, until "/dir" splits it below. A line without quotes
    // clears it.
    vs.JobDirectory = pre.directory;
    const std::vector<std::string> words = SplitWords(pre.rebuilt);

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string w = lowerCase(word);
        const bool last = i + 1 == words.size();
        if (isOption(w, "dbg")) {
            vs.DebugEnabled = true;
            target.showDebugWindow();
        } else if (isOption(w, "setshell")) {
            target.showContextSettings();
            job.contextSettings = true;
            return job;
        } else if (isOption(w, "d") || isOption(w, "o") || isOption(w, "c") || isOption(w, "full")) {
            job.Action = w.substr(1);
        } else if (isOption(w, "down")) {
            vs.ShutdownWhenDone = true;
        } else if (isOption(w, "close")) {
            vs.CloseWhenDone = true;
        } else if (isOption(w, "min")) {
            job.Minimized = true;
        } else if (isOption(w, "vssafe")) {
            vs.VssSafeMode = true;
        } else if (isOption(w, "low")) {
            target.setPriority(IDLE_PRIORITY_CLASS);
        } else if (isOption(w, "normal")) {
            target.setPriority(NORMAL_PRIORITY_CLASS);
        } else if (isOption(w, "high")) {
            target.setPriority(ABOVE_NORMAL_PRIORITY_CLASS);
        } else if (isOption(w, "drv")) {
            if (last) {
                target.showMessage("No drive specified.");
                continue;
            }
            // Moving i on consumes the value even when it is refused, so in "/drv /d" the second
            // word sets no action.
            const std::string& value = words[++i];
            // An empty value (two blanks after the option) would make the drive root a lone
            // backslash; it is refused like a value that is another option.
            if (value.empty() || startsAsOption(value)) {
                target.showMessage("Invalid drivename.");
            } else {
                vs.DriveRoot = value + "\\";
            }
        } else if (isOption(w, "dir")) {
            if (last) {
                target.showMessage("No dir specified.");
                continue;
            }
            // This word only shows whether a value follows; its blanks may have become "%", so the
            // folder itself comes from JobDirectory. An unquoted folder leaves that empty and gets
            // the "No dir specified." message.
            const std::string& value = words[++i];
            if (startsAsOption(value)) {
                target.showMessage("Invalid directory.");
            } else if (vs.JobDirectory.size() < 2 || vs.JobDirectory[1] != ':') {
                target.showMessage("No dir specified.");
            } else {
                // "C:\My Docs" gives the root "C:\" and the folder "My Docs". The root is taken
                // first because the next statement overwrites JobDirectory.
                vs.DriveRoot = vs.JobDirectory.substr(0, 3);
                vs.JobDirectory =
                    WithoutDotComponents(vs.JobDirectory.size() > 3 ? vs.JobDirectory.substr(3) : std::string());
            }
        } else {
            target.showMessage("Invalid argument: " + word);
            job.invalidArgument = true;
            job.invalidWord = word;
            return job;
        }
    }
    // "/dbg" may stand anywhere in the line, so the flag is settled only after the loop.
    if (vs.DebugEnabled) engine::AppendDebugLine(log, "CDM_line arguments: " + line + "\r\n");
    return job;
}

// "C:\" with the default fragments gives "/drv C: /d /normal". Fragments bring their own blank
// because a doubled one would make an empty word, which ParseJobLine refuses.
std::string BuildJobArgs(const std::string& driveRoot, const JobFragments& f) {
    return "/drv " + driveRoot.substr(0, 2) + f.ActionArg + f.PriorityArg + f.MinimizedArg + f.WhenDoneArg +
           f.VssArg;
}

}  // namespace tw::frontend
