#include "frontend/program_options.h"

#include <algorithm>
#include <cctype>

#include "frontend/text.h"

namespace tw::frontend {

namespace {

// "X:=PATH" with a letter and a path; false otherwise.
bool parseVolume(const std::string& value, VolumeMapping& out) {
    // The length test comes first so that the indexing is valid; "C:=d" is the shortest form
    // accepted. For example, "c:=disk.img" gives the letter C and the source "disk.img". The path
    // itself is not checked here.
    if (value.size() < 4 || value[1] != ':' || value[2] != '=') return false;
    if (!std::isalpha(static_cast<unsigned char>(value[0]))) return false;
    out.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    out.source = value.substr(3);
    return true;
}

}  // namespace

ProgramOptions parseProgramOptions(const std::vector<std::string>& args) {
    ProgramOptions o;
    bool maxFragmentsGiven = false;
    std::size_t i = 0;
    // Takes the value of an option given as "--name VALUE" or "--name=VALUE".
    auto value = [&](const std::string& word, const std::string& name, std::string& out) {
        if (word.size() > name.size() && word.compare(0, name.size() + 1, name + "=") == 0) {
            out = word.substr(name.size() + 1);
            return true;
        }
        if (word != name) return false;
        if (i + 1 >= args.size()) {
            o.error = name + " needs a value";
            out.clear();
            return true;
        }
        out = args[++i];
        return true;
    };
    for (; i < args.size() && o.error.empty(); ++i) {
        const std::string& word = args[i];
        // "-h" is the one short form: no job option is spelt so.
        if (word.rfind("--", 0) != 0 && word != "-h") break;
        std::string v;
        if (value(word, "--volume", v)) {
            if (!o.error.empty()) break;
            VolumeMapping m;
            if (!parseVolume(v, m)) {
                o.error = "--volume takes LETTER:=PATH, not '" + v + "'";
                break;
            }
            // Partitions are numbered from 1: "@0" names none (the whole image is PATH alone).
            if (const auto at = m.source.rfind('@'); at != std::string::npos && at != 0 && at + 1 < m.source.size() &&
                                                     m.source.size() - at - 1 <= 3 &&
                                                     m.source.find_first_not_of('0', at + 1) == std::string::npos) {
                o.error = "--volume " + std::string(1, m.letter) + ":=" + m.source +
                          ": partitions are numbered from 1 (PATH alone is the whole image)";
                break;
            }
            const bool taken = std::any_of(o.volumes.begin(), o.volumes.end(),
                                           [&](const VolumeMapping& x) { return x.letter == m.letter; });
            if (taken) {
                o.error = std::string("drive ") + m.letter + ": is given twice";
                break;
            }
            o.volumes.push_back(m);
        } else if (value(word, "--windows-dir", v)) {
            if (!o.error.empty()) break;
            // A folder on one of the drives ("D:\WINDOWS"): a path of this system would never be
            // found there, and the prefetch list would be left out without a word.
            const bool drivePath = v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
                                   v[2] == '\\';
            if (!drivePath) {
                o.error = "--windows-dir takes a folder on a drive, such as C:\\WINDOWS, not '" + v + "'";
                break;
            }
            o.windowsDir = v;
        } else if (value(word, "--log", v)) {
            o.logFile = v;
        } else if (word == "--report" || word == "--report=text") {
            o.report = ProgramOptions::Report::Text;
        } else if (word == "--report=json") {
            o.report = ProgramOptions::Report::Json;
        } else if (word.rfind("--report=", 0) == 0) {
            o.error = "--report takes text or json, not '" + word.substr(9) + "'";
        } else if (value(word, "--max-fragments", v)) {
            if (!o.error.empty()) break;
            // A whole number from 1 up; anything else would make every file fail or none.
            const bool digits = !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
            const int n = digits ? std::stoi(v) : 0;
            if (n < 1) {
                o.error = "--max-fragments takes a whole number from 1 up, not '" + v + "'";
                break;
            }
            o.maxFragments = n;
            maxFragmentsGiven = true;
        } else if (word == "--console") {
            o.console = true;
        } else if (word == "--help" || word == "-h") {
            o.help = true;
        } else if (word == "--version") {
            o.version = true;
        } else if (word == "--") {
            ++i;
            break;
        } else {
            o.error = "unknown option " + word;
        }
    }
    // A limit without the report it belongs to would be ignored in silence.
    if (o.error.empty() && maxFragmentsGiven && o.report == ProgramOptions::Report::None) {
        o.error = "--max-fragments goes with --report";
    }
    if (!o.error.empty()) {
        // Nothing of a wrong command line is used.
        ProgramOptions failed;
        failed.error = o.error;
        return failed;
    }
    o.programWords = i;
    o.jobLine =
        joinJobLine(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
    return o;
}

std::string joinJobLine(const std::vector<std::string>& words) {
    std::string line;
    bool afterDir = false;
    for (const std::string& w : words) {
        // The address test covers an empty first word, which leaves line empty although a
        // separator is still due: "" followed by "/o" gives " /o".
        if (!line.empty() || &w != &words.front()) line += ' ';
        const bool option = !w.empty() && (w[0] == '-' || w[0] == '/');
        // A word that already holds a quote is left as it is. Others are quoted when they contain
        // a space, or when they follow /dir and are neither empty nor an option. So "/dir" and
        // "C:\Data" become /dir "C:\Data", while "/dir" and "/o" stay unquoted.
        const bool quote = w.find('"') == std::string::npos &&
                           (w.find(' ') != std::string::npos || (afterDir && !option && !w.empty()));
        line += quote ? "\"" + w + "\"" : w;
        // Updated after the word is written, so it affects only the next one; lower-casing lets
        // "/DIR" count too.
        const std::string l = lowerCase(w);
        afterDir = l == "/dir" || l == "-dir";
    }
    return line;
}

std::string helpText(const std::string& program) {
    return "Usage: " + program +
           " [program options] [job options]\n"
           "\n"
           "Program options (before the job options):\n"
           "  --volume X:=PATH   map drive X: to a FAT or NTFS image file or an unmounted block device\n"
           "                     (repeatable; PATH@N picks partition N of a partitioned image;\n"
           "                     on Windows FAT only: NTFS images are refused there; on Linux\n"
           "                     PATH may be UUID=SERIAL, the device with that volume serial)\n"
           "                     without it: the system's drives on Windows; on Linux every\n"
           "                     unmounted FAT or NTFS block device found, from C: on\n"
           "  --windows-dir DIR  the Windows directory (default C:\\WINDOWS); its Prefetch folder\n"
           "                     holds layout.ini\n"
           "  --console          run without windows; the program ends when its job ends\n"
           "  --log FILE         in the console, write the debug log to FILE\n"
           "  --report[=json]    report the job's volume (or its /dir folder) read only: every\n"
           "                     fragmented file and directory, then the totals\n"
           "  --max-fragments N  with --report: files of up to N fragments count as in one piece\n"
           "                     (default 1)\n"
           "  -h, --help         show this text\n"
           "  --version          show the version\n"
           "\n"
           "Job options (\"-\" or \"/\", any case):\n"
           "  /drv X:            the drive of the job\n"
           "  /dir \"X:\\DIR\"      a directory of the job (its drive becomes the job's drive)\n"
           "  /d  /o  /c         Defrag, Optimize or Compact (the last one given wins)\n"
           "  /full              Full: every file and directory in one piece, the free space in\n"
           "                     one run after them (exclusive with /d /o /c as they are)\n"
           "  /low /normal /high process priority (idle, normal, above normal)\n"
           "  /min               hide in the notification area during the pass\n"
           "  /close             end the program when the pass is done\n"
           "  /down              power the computer off when the pass is done\n"
           "  /vssafe            keep moves aligned for volume shadow copies\n"
           "  /dbg               write the debug log and show its window\n"
           "  /setshell          open the context-menu settings instead of a job\n"
           "\n"
           "Exit status (console):\n"
           "    0  the job ran to its end, or there was no job\n"
           "    1  a program option was wrong\n"
           "    2  the job line held a word that is no option, or /setshell without a display\n"
           "    3  the volume is marked dirty: run a file-system check first\n"
           "    4  the pass was stopped\n"
           "    5  the volume could not be opened or read, or the job's drive is not mapped\n"
           "    6  no write access to the volumes, or the system is too old\n"
           "    7  a write or read failed on the volume during the pass\n"
           "    8  /dir named a folder that does not exist, or a file\n"
           "    9  the pass or the report ran, but folders of the volume could not be read\n"
           "   10  --report: a file has more fragments than --max-fragments allows\n"
           "  129  SIGHUP stopped the pass (every volume closed cleanly)\n"
           "  130  Ctrl-C ended the program while no pass was running\n"
           "  141  SIGPIPE stopped the pass (every volume closed cleanly)\n"
           "  143  SIGTERM stopped the pass (every volume closed cleanly)\n"
           "\n"
           "Example: " +
           program + " --console --volume C:=disk.img /drv C: /o\n";
}

}  // namespace tw::frontend
