/*
 * Parses a JSON text by recursive descent into a tree of variant nodes, which tests then walk by
 * key, item or string. LoadVectors reads the file whole and hands it to a reader, whose Parse
 * calls itself for nested values. The parsing methods share one cursor, and each leaves it just
 * past what it consumed. Input must be well-formed JSON, since separators are stepped over rather
 * than checked.
 */
#pragma once

// Just enough JSON to read the Wycheproof vector files of the shared vector folder.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zq::test {

struct TJson {
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<TJson>, std::map<std::string, TJson>> V;
  // Throws std::bad_variant_access when the node is no object and std::out_of_range when the key
  // is absent, so optional keys need Has first.
  const TJson& operator[](const std::string& AKey) const {
    return std::get<std::map<std::string, TJson>>(V).at(AKey);
  }
  bool Has(const std::string& AKey) const {
    return std::get<std::map<std::string, TJson>>(V).count(AKey) != 0;
  }
  const std::vector<TJson>& Items() const { return std::get<std::vector<TJson>>(V); }
  const std::string& Str() const { return std::get<std::string>(V); }
};

class TJsonReader {
public:
  explicit TJsonReader(std::string AText) : FText(std::move(AText)) {}
  TJson Parse() {
    Skip();
    const char C = FText[FPos];
    if (C == '{') {
      std::map<std::string, TJson> Obj;
      ++FPos;
      for (Skip(); FText[FPos] != '}'; Skip()) {
        std::string Key = ParseString();
        Skip();
        ++FPos; // ':'
        // emplace keeps the first value when a key repeats.
        Obj.emplace(std::move(Key), Parse());
        Skip();
        if (FText[FPos] == ',') ++FPos;
      }
      ++FPos;
      return {std::move(Obj)};
    }
    if (C == '[') {
      std::vector<TJson> Arr;
      ++FPos;
      for (Skip(); FText[FPos] != ']'; Skip()) {
        Arr.push_back(Parse());
        Skip();
        if (FText[FPos] == ',') ++FPos;
      }
      ++FPos;
      return {std::move(Arr)};
    }
    if (C == '"') return {ParseString()};
    if (FText.compare(FPos, 4, "true") == 0) return FPos += 4, TJson{true};
    if (FText.compare(FPos, 5, "false") == 0) return FPos += 5, TJson{false};
    if (FText.compare(FPos, 4, "null") == 0) return FPos += 4, TJson{nullptr};
    size_t End = FPos;
    while (End < FText.size() &&
           std::string_view("+-0123456789.eE").find(FText[End]) != std::string_view::npos)
      ++End;
    // For "-12," the scan stops at the comma and converts three characters; with no number
    // characters at all, stod throws.
    double Value = std::stod(FText.substr(FPos, End - FPos));
    FPos = End;
    return {Value};
  }

private:
  void Skip() {
    while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
  }
  std::string ParseString() {
    std::string Out;
    ++FPos;
    while (FText[FPos] != '"') {
      if (FText[FPos] == '\\') {
        ++FPos;
        if (FText[FPos] == 'u') {
          Out += '?';
          FPos += 5;
          continue;
        }
      }
      Out += FText[FPos++];
    }
    ++FPos;
    return Out;
  }
  std::string FText;
  size_t FPos = 0;
};

// Returns false and leaves AJson untouched when the file is absent, so a caller can tell that from
// a parse error, which throws.
inline bool LoadVectors(const std::string& AName, TJson& AJson) {
  const std::string Path = std::string(ZQ_SHARED_DIR) + "/vectors/wycheproof/" + AName;
  if (!std::filesystem::exists(Path)) return false;
  std::ifstream In(Path, std::ios::binary);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  AJson = TJsonReader(std::move(Text)).Parse();
  return true;
}

} // namespace zq::test
