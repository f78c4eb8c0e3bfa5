// Shared pieces of the FAT tests: one standard image per FAT type, built once per test program
// by mkfs.fat and mtools and copied fresh for each test; the tree as this backend sees it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/fat/open_volume.h"
#include "tests/support/fat_image.h"

namespace tw::testing {

// The pristine standard fixture of a type and its tree as mtools reads it.
struct Pristine {
    std::string image;
    std::map<std::string, std::string> tree;
};
const Pristine& pristineFixture(platform::fat::FatType type);

// Every item below the root as the backend lists it: "dir/name" -> node (no "." or "..").
std::map<std::string, platform::emulated::NodeId> walkTree(const platform::fat::FatVolume& v);

class FatTest : public ::testing::TestWithParam<platform::fat::FatType> {
  protected:
    void SetUp() override;
    // Opens the test's own copy of the fixture; fails the test when it cannot.
    std::unique_ptr<platform::fat::FatVolume> openImage(bool readOnly = false);
    platform::fat::FatType type() const { return GetParam(); }

    TempDir dir;
    std::string image;
};

std::string fatParamName(const ::testing::TestParamInfo<platform::fat::FatType>& info);

}  // namespace tw::testing
