// A file that no open for writing gets while the guard lives, as an image on a write-protected card
// or a file the user may not write: its write bits taken, and made immutable when this is root,
// whom the bits do not stop.
#pragma once

#include <string>

namespace tw::testing {

class WriteProtected {
  public:
    explicit WriteProtected(std::string path);
    ~WriteProtected();
    WriteProtected(const WriteProtected&) = delete;
    WriteProtected& operator=(const WriteProtected&) = delete;
    // False when the file system let an open for writing through all the same.
    bool holds() const;

  private:
    std::string path_;
    bool immutable_ = false;
};

}  // namespace tw::testing
