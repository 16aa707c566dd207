/*
 * Turns each vector line into a row of text fields and offers helpers to decode a field to bytes
 * and to print bytes as hex.
 */
#pragma once

// Reads the whitespace-separated vector files under tests/data/crypto/sym/.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ZQUtils.h"

namespace zq::test {

inline std::vector<std::vector<std::string>> ReadSymVectors(const std::string& AName) {
  std::ifstream In(std::string(ZQ_TEST_DATA_DIR) + "/crypto/sym/" + AName);
  // A missing file records a failure but does not abort; the caller then gets no rows.
  EXPECT_TRUE(In.good()) << AName;
  std::vector<std::vector<std::string>> Rows;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Fields(Line);
    std::vector<std::string> Row;
    for (std::string Field; Fields >> Field;) Row.push_back(Field);
    Rows.push_back(Row);
  }
  return Rows;
}

// Splitting at whitespace cannot yield an empty field, so a lone dash stands for one.
inline TBytes HexField(const std::string& AField) { return AField == "-" ? TBytes{} : HexDecode(AField); }

template <class T> std::string Hex(const T& ABytes) {
  return HexEncode({ABytes.data(), ABytes.size()}, false);
}

} // namespace zq::test
