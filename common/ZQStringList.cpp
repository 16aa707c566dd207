/*
 * Keeps an ordered vector of strings and reads entries as name=value pairs on demand. IndexOfName
 * finds the position that GetValue and SetValue then work on, so a change to its matching affects
 * both. SetText and GetText convert between the list and line-separated text.
 */
#include "common/ZQStringList.h"

#include "common/ZQStrUtils.h"

namespace zq {

size_t TOmStringList::Add(std::string AText) {
  FItems.push_back(std::move(AText));
  return FItems.size() - 1;
}

void TOmStringList::Insert(size_t AIndex, std::string AText) {
  // An index equal to the count is accepted and appends.
  if (AIndex > FItems.size()) throw EFerrotypeError("List index out of bounds");
  FItems.insert(FItems.begin() + static_cast<ptrdiff_t>(AIndex), std::move(AText));
}

void TOmStringList::Delete(size_t AIndex) {
  if (AIndex >= FItems.size()) throw EFerrotypeError("List index out of bounds");
  FItems.erase(FItems.begin() + static_cast<ptrdiff_t>(AIndex));
}

int TOmStringList::IndexOf(std::string_view AText) const noexcept {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I] == AText) return static_cast<int>(I);
  return -1;
}

int TOmStringList::IndexOfName(std::string_view AName) const noexcept {
  for (size_t I = 0; I < FItems.size(); ++I) {
    // Entries without '=' have no name and are skipped; of duplicates, the first wins.
    size_t Eq = FItems[I].find('=');
    if (Eq != std::string::npos && SameText(std::string_view(FItems[I]).substr(0, Eq), AName))
      return static_cast<int>(I);
  }
  return -1;
}

std::string TOmStringList::GetName(size_t AIndex) const {
  const std::string& Item = FItems.at(AIndex);
  size_t Eq = Item.find('=');
  return Eq == std::string::npos ? std::string() : Item.substr(0, Eq);
}

std::string TOmStringList::GetValueFromIndex(size_t AIndex) const {
  const std::string& Item = FItems.at(AIndex);
  size_t Eq = Item.find('=');
  // Only the first '=' separates, so "a=b=c" yields "b=c".
  return Eq == std::string::npos ? std::string() : Item.substr(Eq + 1);
}

std::string TOmStringList::GetValue(std::string_view AName) const {
  int I = IndexOfName(AName);
  return I < 0 ? std::string() : GetValueFromIndex(static_cast<size_t>(I));
}

void TOmStringList::SetValue(std::string_view AName, std::string_view AValue) {
  int I = IndexOfName(AName);
  if (AValue.empty()) {
    // Only the first match goes, so a later duplicate becomes visible to GetValue.
    if (I >= 0) Delete(static_cast<size_t>(I));
    return;
  }
  std::string Item = std::string(AName) + "=" + std::string(AValue);
  if (I >= 0)
    FItems[static_cast<size_t>(I)] = std::move(Item);
  else
    FItems.push_back(std::move(Item));
}

std::string TOmStringList::GetText() const {
  std::string Text;
  for (const auto& Item : FItems) {
    Text += Item;
    Text += "\r\n";
  }
  return Text;
}

void TOmStringList::SetText(std::string_view AText) {
  // Clearing first means AText must not view an item of this list.
  FItems.clear();
  size_t Start = 0;
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] != '\r' && AText[I] != '\n') continue;
    FItems.emplace_back(AText.substr(Start, I - Start));
    // Takes CR LF as one break; otherwise its LF would add an empty item.
    if (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') ++I;
    Start = I + 1;
  }
  // Text ending in a break adds no extra item: "a\r\n" gives just "a".
  if (Start < AText.size()) FItems.emplace_back(AText.substr(Start));
}

} // namespace zq
