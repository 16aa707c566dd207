/*
 * Locates and reads the fixtures under pki/files in the test data directory by file name.
 */
#pragma once

#include <string>

#include "common/ZQStreams.h"
#include "common/ZQUtils.h"

namespace zq::test {

inline std::string FilesDir() { return std::string(ZQ_TEST_DATA_DIR) + "/pki/files/"; }
inline TBytes ReadFixture(const std::string& AName) { return ReadFileBytes(FilesDir() + AName); }

} // namespace zq::test
