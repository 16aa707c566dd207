#pragma once

// Distinguished names (RFC 5280 §4.1.2.4) as a flat, ordered list of attributes, each with the
// index of the RelativeDistinguishedName SET it came from, so that multi-valued RDNs are written
// back as they were read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmRDNError, EFerrotypeError);

class TOmRelativeDistinguishedName {
public:
  int GetCount() const noexcept { return static_cast<int>(FOIDs.size()); }
  void SetCount(int AValue);

  // Appends one attribute as a new RDN; tag 0 is stored as 0x04. Returns its index.
  int Add(TByteSpan AOID, TByteSpan AValue, uint8_t ATag = 0);
  // Appends an attribute to an existing RDN group.
  int AddToGroup(TByteSpan AOID, TByteSpan AValue, uint8_t ATag, int AGroup);
  void Remove(int AIndex);
  int IndexOf(TByteSpan AOID) const;
  void Clear() noexcept;
  void Assign(const TOmRelativeDistinguishedName& ASource);
  void CopyTo(TOmRelativeDistinguishedName& ADest) const { ADest.Assign(*this); }
  bool Contains(TByteSpan AOID) const { return IndexOf(AOID) >= 0; }

  const TBytes& GetOID(int AIndex) const { return FOIDs.at(static_cast<size_t>(AIndex)); }
  const TBytes& GetValue(int AIndex) const { return FValues.at(static_cast<size_t>(AIndex)); }
  uint8_t GetTag(int AIndex) const { return FTags.at(static_cast<size_t>(AIndex)); }
  int GetGroup(int AIndex) const { return FGroups.at(static_cast<size_t>(AIndex)); }
  // The attribute's text (by its string type).
  std::string GetStringValue(int AIndex) const;
  // The value normalised for comparison as text (computed once and cached).
  const std::string& GetNormValue(int AIndex) const;

  std::vector<TBytes> GetValuesByOID(TByteSpan AOID) const;
  TBytes GetFirstValueByOID(TByteSpan AOID) const;
  std::vector<std::string> GetStringValuesByOID(TByteSpan AOID) const;
  std::string GetFirstStringValueByOID(TByteSpan AOID) const;

  // ATag is the Name SEQUENCE; each child must be a SET of SEQUENCE { OID, value }. Raises
  // EOmRDNError for any other shape.
  void LoadFromTag(const TOmASN1ConstrainedTag& ATag);
  void LoadFromBuffer(TByteSpan ADER);
  // The DER of the Name SEQUENCE.
  TBytes SaveToBytes() const;
  void SaveToTag(TOmASN1ConstrainedTag& ATag) const;

  // "/C=DE/O=Example/CN=Name"; unknown types in dotted form.
  std::string SaveToDNString() const;
  // With ALiberalMode an unknown attribute name is skipped, otherwise it fails.
  void LoadFromDNString(std::string_view AText, bool ALiberalMode);

private:
  std::vector<TBytes> FOIDs;
  std::vector<TBytes> FValues;
  std::vector<uint8_t> FTags;
  mutable std::vector<std::optional<std::string>> FNormValues;
  std::vector<int> FGroups;
};

// Same attribute count and every attribute of A found in B with equal OID, value octets and
// string tag; order and grouping do not matter.
bool CompareRDN(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B);
// Every attribute of A found in B.
bool NonstrictCompareRDN(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B);
// The same, on values normalised as text (RFC 4518-style: mapping, case folding, spaces).
bool CompareRDNAsStrings(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B);
bool NonstrictCompareRDNAsStrings(const TOmRelativeDistinguishedName& A,
                                  const TOmRelativeDistinguishedName& B);

// Process-wide switch: string tags are ignored by CompareRDN while it is set (default false).
extern bool IgnoreTagsWhenComparingRDNs;

// Attribute types (DER contents octets of their OIDs).
const TBytes& OID_RDN_COMMON_NAME();
const TBytes& OID_RDN_COUNTRY();
const TBytes& OID_RDN_LOCALITY();
const TBytes& OID_RDN_STATE_OR_PROVINCE();
const TBytes& OID_RDN_ORGANIZATION();
const TBytes& OID_RDN_ORGANIZATION_UNIT();
const TBytes& OID_RDN_EMAIL();

} // namespace zq
