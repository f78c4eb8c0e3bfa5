/*
 * Reports which files and directories of a volume or folder lie in more than one piece, and turns
 * the finding into an exit status. RunContiguityReport takes the drive and folder from the job
 * line, opens the volume, collects the figures in a ContiguityReport and lets ReportText or
 * ReportJson render it. Those two work from the finished report alone and do not touch the volume.
 * The report goes to out and messages go to err, so JSON output stays parseable. Once the volume
 * is open, each way out closes its handle.
 */
#include "frontend/volume_report.h"

#include <cstdio>
#include <ostream>

#include "engine/debug_log.h"
#include "engine/volume.h"
#include "frontend/app.h"
#include "frontend/command_line.h"
#include "frontend/job_folder.h"
#include "health/chkdsk.h"
#include "platform/records.h"

namespace tw::frontend {

using namespace tw::platform;

namespace {

// Names come from the volume: control characters, which a terminal would obey, show as '?'.
std::string printable(const std::string& text) {
    std::string out = text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and turn accented names into question marks.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string rightAligned(const std::string& text, std::size_t width) {
    // Text wider than its column comes back whole, so a large figure is not cut and the unsigned
    // subtraction cannot wrap.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The job line's messages go to the error stream; priorities and windows mean nothing here.
class ReportJobTarget : public JobLineTarget {
  public:
    explicit ReportJobTarget(std::ostream& err) : err_(err) {}
    void showMessage(const std::string& text) override { err_ << "tidewell: " << text << "\n"; }
    void showDebugWindow() override {}
    void setPriority(DWORD) override {}
    void showContextSettings() override {}

  private:
    std::ostream& err_;
};

class DirtySink : public health::IChkDskSink {
  public:
    void Done(bool bError) override { dirty = bError; }
    bool dirty = false;
};

std::string firstDrive(Api& api) {
    char buffer[256] = {};
    const DWORD n = api.GetLogicalDriveStringsA(sizeof buffer, buffer);
    // The call returns 0 on failure and the size it needs when the buffer is too small; in both
    // cases the buffer cannot be used and drive C stands in.
    if (n == 0 || n >= sizeof buffer) return "C:\\";
    // The buffer holds several roots, each ended by a NUL, so building a string from it takes just
    // the first one.
    return std::string(buffer);
}

}  // namespace

std::string JsonString(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // The loop has no step of its own: each branch moves i on by the bytes it used, one to four.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            // A well-formed sequence passes as it is; anything else becomes the replacement mark.
            std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
            // Length 0 marks a byte that cannot lead a sequence. The bound is tested before the
            // loop reads text[i + k]: a three-byte lead standing last in the text fails here
            // instead of being read past the end.
            bool ok = length > 0 && i + length <= text.size();
            for (std::size_t k = 1; ok && k < length; ++k)
                ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (ok && length == 3) {
                const auto b1 = static_cast<unsigned char>(text[i + 1]);
                // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED
                // one from 0xA0 up would encode a surrogate half, such as U+D800. Neither is valid
                // UTF-8.
                ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
            }
            if (ok && length == 4) {
                const auto b1 = static_cast<unsigned char>(text[i + 1]);
                // The same for four bytes: 0xF0 with a second byte below 0x90 is overlong, and
                // 0xF4 with one from 0x90 up lies beyond U+10FFFF.
                ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
            }
            if (ok) {
                out.append(text, i, length);
                i += length;
            } else {
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

std::string ReportText(const ContiguityReport& r) {
    const analysis::VolumeFigures& f = r.figures;
    std::string s = "Contiguity report of " + printable(r.root) + " (" + r.fileSystem + ", " +
                    std::to_string(f.totalClusters) + " clusters of " + std::to_string(f.clusterBytes) +
                    " bytes)\n";
    if (f.fragmented.empty()) {
        s += "No file or directory is in more than one piece.\n";
    } else {
        // The heading is spaced for the widths 9, 13 and 12 used below, with two blanks between
        // columns; change them together.
        s += "fragments  first cluster          size  path\n";
        for (const analysis::ItemFigures& i : f.fragmented) {
            s += rightAligned(std::to_string(i.fragments), 9) + "  " +
                 rightAligned(std::to_string(i.firstCluster), 13) + "  " + rightAligned(std::to_string(i.size), 12) +
                 "  " + printable(i.path) + (i.directory ? "\\" : "") + "\n";
        }
    }
    s += "files:            " + std::to_string(f.files) + "\n";
    s += "directories:      " + std::to_string(f.directories) + "\n";
    if (f.unreadable > 0) s += "unreadable:       " + std::to_string(f.unreadable) + "\n";
    s += "fragmented:       " + std::to_string(f.fragmented.size()) + "\n";
    s += "fragments:        " + std::to_string(f.fragments) + "\n";
    s += "free clusters:    " + std::to_string(f.freeClusters) + "\n";
    s += "largest free run: " + std::to_string(f.largestFreeRun) + "\n";
    const std::string limit = std::to_string(r.maxFragments) + (r.maxFragments == 1 ? " fragment" : " fragments");
    const std::string unread = f.unreadable == 0 ? std::string()
                                                 : "; " + std::to_string(f.unreadable) +
                                                       (f.unreadable == 1 ? " item" : " items") + " could not be read";
    // With unreadable items the sentence speaks only for the files read. Two files over a limit of
    // 1 and one unreadable item give "2 files have more than 1 fragment; 1 item could not be
    // read."
    if (r.filesOverLimit == 0)
        s += std::string(f.unreadable == 0 ? "Every file is within " : "Every file read is within ") + limit + unread +
             ".\n";
    else
        s += std::to_string(r.filesOverLimit) + (r.filesOverLimit == 1 ? " file has" : " files have") +
             " more than " + limit + unread + ".\n";
    return s;
}

std::string ReportJson(const ContiguityReport& r) {
    const analysis::VolumeFigures& f = r.figures;
    std::string s = "{\n";
    s += "  \"root\": " + JsonString(r.root) + ",\n";
    s += "  \"file_system\": " + JsonString(r.fileSystem) + ",\n";
    s += "  \"cluster_bytes\": " + std::to_string(f.clusterBytes) + ",\n";
    s += "  \"total_clusters\": " + std::to_string(f.totalClusters) + ",\n";
    // The text report has no such line; there the dirty state shows only as the warning on the
    // error stream.
    s += std::string("  \"dirty\": ") + (r.dirty ? "true" : "false") + ",\n";
    s += "  \"max_fragments\": " + std::to_string(r.maxFragments) + ",\n";
    s += "  \"fragmented\": [";
    for (std::size_t k = 0; k < f.fragmented.size(); ++k) {
        const analysis::ItemFigures& i = f.fragmented[k];
        // The separator is written before each entry, so no comma trails the last one. An empty
        // list closes on its own line as [].
        s += k == 0 ? "\n" : ",\n";
        s += "    {\"path\": " + JsonString(i.path) + ", \"type\": " + (i.directory ? "\"directory\"" : "\"file\"") +
             ", \"size\": " + std::to_string(i.size) + ", \"fragments\": " + std::to_string(i.fragments) +
             ", \"first_cluster\": " + std::to_string(i.firstCluster) + "}";
    }
    s += f.fragmented.empty() ? "],\n" : "\n  ],\n";
    s += "  \"totals\": {\"files\": " + std::to_string(f.files) + ", \"directories\": " + std::to_string(f.directories) +
         ", \"unreadable\": " + std::to_string(f.unreadable) + ", \"fragmented\": " +
         std::to_string(f.fragmented.size()) + ", \"fragments\": " + std::to_string(f.fragments) +
         ", \"free_clusters\": " + std::to_string(f.freeClusters) +
         ", \"largest_free_run\": " + std::to_string(f.largestFreeRun) + "},\n";
    s += "  \"files_over_limit\": " + std::to_string(r.filesOverLimit) + ",\n";
    // What could not be read may be over the limit: only a volume read whole is within it.
    s += std::string("  \"within_limit\": ") + (r.filesOverLimit == 0 && f.unreadable == 0 ? "true" : "false") +
         "\n";
    return s + "}\n";
}

int RunContiguityReport(Api& api, Toolkit& tk, const ReportRequest& request, std::ostream& out, std::ostream& err) {
    engine::VolumeState vs;
    engine::DebugLog log;
    engine::Engine e{api, tk, vs, log, nullptr};
    // Set before the job line is parsed, so the first drive stands when the line leaves DriveRoot
    // alone.
    vs.DriveRoot = firstDrive(api);
    ReportJobTarget target(err);
    const JobRequest job = request.jobLine.empty() ? JobRequest{} : ParseJobLine(request.jobLine, vs, log, target);
    if (job.contextSettings) err << "tidewell: --report opens no window; /setshell is not for it\n";
    if (job.contextSettings || job.invalidArgument) return kExitInvalidArgument;
    // A job line that names an action is refused here, before the volume is opened.
    if (!job.Action.empty()) {
        err << "tidewell: --report only reads the volume; run the pass (/" << job.Action << ") without it\n";
        return kExitUsage;
    }
    const std::string drive = vs.DriveRoot.substr(0, 2);
    ContiguityReport r;
    r.maxFragments = request.maxFragments;
    // The loop below drops surplus closing backslashes: drive "D:" with the directory "Data\"
    // first gives "D:\Data\\" and ends as "D:\Data\".
    r.root = drive + "\\" + (vs.JobDirectory.empty() ? std::string() : vs.JobDirectory + "\\");
    while (r.root.size() > 4 && r.root[r.root.size() - 2] == '\\') r.root.pop_back();

    char name[64] = {}, fileSystem[64] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    vs.VolumeHandle = engine::OpenVolume(e, drive);
    // The volume information is asked for only when the handle is valid. Either failure leads into
    // this branch, which is why the handle is tested again before it is closed.
    if (vs.VolumeHandle == INVALID_HANDLE_VALUE ||
        api.GetVolumeInformationA(drive + "\\", name, sizeof name, &serial, &maxComponent, &flags, fileSystem,
                                  sizeof fileSystem) == 0) {
        err << "tidewell: cannot read drive " << drive << "\n";
        if (vs.VolumeHandle != INVALID_HANDLE_VALUE) engine::CloseVolume(e, vs.VolumeHandle);
        return kExitVolumeNotOpened;
    }
    r.fileSystem = fileSystem;
    if (const FolderKind kind = KindOfFolder(api, r.root); kind != FolderKind::Folder) {
        err << "tidewell: " << printable(FolderProblem(r.root, kind)) << "\n";
        engine::CloseVolume(e, vs.VolumeHandle);
        return kExitFolderNotFound;
    }
    health::DiskChecker checker;
    DirtySink sink;
    health::RunCheckDisk(api, tk, checker, drive + "\\", sink);
    // A dirty volume only brings a warning; the count still runs and the exit status does not
    // depend on it.
    r.dirty = sink.dirty;
    if (r.dirty)
        err << "tidewell: warning: " << drive
            << " needs a disk check (marked dirty, or damaged); it is reported as it stands, read only\n";

    r.figures = analysis::CountVolumeFigures(e, r.root);
    engine::CloseVolume(e, vs.VolumeHandle);
    // Fragmented directories are listed in the report but do not count against the limit. With a
    // limit of 3, a file in 3 pieces is within it and one in 4 is over.
    for (const analysis::ItemFigures& i : r.figures.fragmented)
        if (!i.directory && i.fragments > request.maxFragments) ++r.filesOverLimit;
    out << (request.json ? ReportJson(r) : ReportText(r)) << std::flush;
    // Going over the limit takes precedence: a volume that also has unreadable items still returns
    // this status, not kExitIncomplete.
    if (r.filesOverLimit > 0) return kExitOverFragmentLimit;
    return r.figures.unreadable > 0 ? kExitIncomplete : kExitDone;
}

}  // namespace tw::frontend
