// The prefetch layout list: files named by the system's layout file that lie on the volume.
#pragma once

#include "engine/engine.h"

namespace tw::analysis {

// Appends to PrefetchFiles every path of PrefetchDir + "\layout.ini" that lies on the prepared
// volume and has clusters, in file order, each file once (a later line that names a file already
// listed adds nothing); leaves one empty element after the last entry.
// Nothing is read when the prefetch folder is on another drive.
void ReadPrefetchLayout(engine::Engine& e);

}  // namespace tw::analysis
