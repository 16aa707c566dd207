#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"

namespace zq {

using TOmByteArrayList = std::vector<TBytes>;

// Ordered list of strings with name=value access; names compare case-insensitively (ASCII).
class TOmStringList {
public:
  size_t GetCount() const noexcept { return FItems.size(); }
  const std::string& operator[](size_t AIndex) const { return FItems.at(AIndex); }
  std::string& operator[](size_t AIndex) { return FItems.at(AIndex); }
  auto begin() const noexcept { return FItems.begin(); }
  auto end() const noexcept { return FItems.end(); }

  size_t Add(std::string AText);
  void Insert(size_t AIndex, std::string AText);
  void Delete(size_t AIndex);
  void Clear() noexcept { FItems.clear(); }

  // Exact match; -1 when absent.
  int IndexOf(std::string_view AText) const noexcept;
  int IndexOfName(std::string_view AName) const noexcept;
  std::string GetName(size_t AIndex) const;
  std::string GetValueFromIndex(size_t AIndex) const;
  // Empty when the name is absent.
  std::string GetValue(std::string_view AName) const;
  // Replaces the first entry with this name, or appends one; an empty value deletes it.
  void SetValue(std::string_view AName, std::string_view AValue);

  // Lines joined with CR LF, each followed by one.
  std::string GetText() const;
  // Splits at CR LF, LF or CR.
  void SetText(std::string_view AText);

private:
  std::vector<std::string> FItems;
};

} // namespace zq
