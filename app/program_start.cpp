#include "app/program_start.h"

#include <utility>

namespace tw::app {

std::unique_ptr<platform::emulated::VolumeModel> openMapping(const OpenMapping& open, const std::string& source,
                                                             const std::string& drive, bool report,
                                                             std::string* error, std::string* notice,
                                                             const std::function<void(const std::string&)>& say) {
    auto options = [&drive](bool readOnly) {
        platform::fat::OpenOptions o;
        o.drive = drive;
        o.readOnly = readOnly;
        return o;
    };
    auto tellJournal = [&](const platform::emulated::VolumeModel& v) {
        if (const std::string note = v.journalNote(drive); !note.empty()) say(note);
    };
    notice->clear();
    auto volume = open(source, error, options(report), notice);
    if (report && volume && volume->needsRecovery()) {
        // The image is held exclusively: it is let go before the open for writing, and taken again
        // after. Where that open cannot write, the read-only open below says recovery is pending.
        volume.reset();
        std::string writeError, writeNotice;
        if (auto writable = open(source, &writeError, options(false), &writeNotice); writable && writable->writable()) {
            tellJournal(*writable);
            // Closed cleanly, the journal is removed and the dirty flag cleared (and what else the
            // open put right is on the disk); a close that fails
            // leaves the volume marked, which the report's check then finds.
            writable->close();
        }
        notice->clear();
        volume = open(source, error, options(true), notice);
    }
    if (volume) tellJournal(*volume);
    if (volume && notice->empty() && !report && !volume->writable())
        *notice = "the device or image cannot be written here (write-protected or read-only)";
    return volume;
}

}  // namespace tw::app
