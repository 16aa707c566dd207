/*
 * Holds a distinguished name as a flat list of attributes, loads it from DER or a slash-separated
 * string, writes it back and compares names. OIDs, values, tags, cached normal forms and group
 * numbers are parallel vectors, so each change must keep them the same length. The group number
 * records which SET an attribute came from, and SaveToBytes rebuilds the SETs from it. Comparison
 * works either on raw values and tags or on text normalised on first use.
 */
#include "pki/ZQRDN.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvUtils.h"
#include "pki/internal/ZQPKIUtils.h"

namespace zq {

using namespace pki_internal;

// Read by SameValue, so it affects CompareRDN and NonstrictCompareRDN but not the string
// comparisons. It is a plain global without locking; set it before several threads start
// comparing.
bool IgnoreTagsWhenComparingRDNs = false;

namespace {

// Each function converts its dotted text on the first call and returns the same object afterwards.
// Being a function-local static, it can also be used from static initialisers of other units.
#define ZQ_OID_FUNC(Name, Dotted)                                                                            \
  const TBytes& Name() {                                                                                     \
    static const TBytes Value = OIDFromString(Dotted);                                                       \
    return Value;                                                                                            \
  }

struct TPrefix {
  const char* Name;
  const char* Dotted;
};

// Prefixes of DN strings; the first entry of an OID is the one written.
constexpr TPrefix CPrefixes[] = {
    {"C", "2.5.4.6"},
    {"ST", "2.5.4.8"},
    {"L", "2.5.4.7"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"CN", "2.5.4.3"},
    {"N", "2.5.4.41"},
    {"G", "2.5.4.42"},
    {"S", "2.5.4.4"},
    {"I", "2.5.4.43"},
    {"T", "2.5.4.12"},
    {"E", "1.2.840.113549.1.9.1"},
    {"Email", "1.2.840.113549.1.9.1"},
    {"emailAddress", "1.2.840.113549.1.9.1"},
    {"SN", "2.5.4.5"},
    {"serialNumber", "2.5.4.5"},
    {"DC", "0.9.2342.19200300.100.1.25"},
};

// Marked noreturn so that callers can use a pointer right after their null check without an else
// branch.
[[noreturn]] void RaiseBadName() { throw EOmRDNError("Invalid distinguished name"); }

// RFC 4518 §2.2: code points mapped to nothing and code points mapped to a space.
bool MapsToNothing(char32_t C) {
  // The gaps at 0x09 to 0x0D and at 0x85 are deliberate: MapsToSpace takes those. Normalise asks
  // this function first, so a code point added to both would vanish instead of becoming a space.
  return C == 0x00AD || C == 0x034F || C == 0x1806 || (C >= 0x180B && C <= 0x180D) ||
         (C >= 0xFE00 && C <= 0xFE0F) || C == 0xFFFC || C == 0x200B || C == 0x200C || C == 0x200D ||
         C == 0x2060 || C == 0xFEFF || (C <= 0x08) || (C >= 0x0E && C <= 0x1F) || (C >= 0x7F && C <= 0x84) ||
         (C >= 0x86 && C <= 0x9F);
}

// The ordinary space is not listed because FoldCase returns it unchanged.
bool MapsToSpace(char32_t C) {
  return (C >= 0x09 && C <= 0x0D) || C == 0x85 || C == 0xA0 || C == 0x1680 || (C >= 0x2000 && C <= 0x200A) ||
         C == 0x2028 || C == 0x2029 || C == 0x202F || C == 0x205F || C == 0x3000;
}

// Simple one-to-one lower-casing for Latin, Greek and Cyrillic letters; other characters come back
// as they are. U+00D7 is the multiplication sign and U+03A2 is unassigned, so both are left out of
// their ranges.
char32_t FoldCase(char32_t C) {
  if ((C >= 'A' && C <= 'Z') || (C >= 0xC0 && C <= 0xDE && C != 0xD7) ||
      (C >= 0x391 && C <= 0x3AB && C != 0x3A2) || (C >= 0x410 && C <= 0x42F))
    return C + 0x20;
  // This Cyrillic block lies 0x50 below its small letters: U+0401 becomes U+0451.
  if (C >= 0x400 && C <= 0x40F) return C + 0x50;
  // Capitals and small letters alternate here. Mostly the capital is even, so setting the low bit
  // folds it: U+0100 becomes U+0101. In the two inner ranges the capital is odd and gets 1 added:
  // U+0139 becomes U+013A. The excluded code points do not follow the pairing.
  if (C >= 0x100 && C <= 0x17F && C != 0x130 && C != 0x138 && C != 0x149 && C != 0x178)
    return (C >= 0x139 && C <= 0x148) || (C >= 0x179 && C <= 0x17E) ? C + ((C & 1) ? 1 : 0) : (C | 1);
  return C;
}

// Produces the form in which names are compared as text. For example, "  Foo   BAR " becomes " foo
// bar ", with one space at each end and two between the words.
std::string Normalise(const std::string& AText) {
  std::u32string Mapped;
  for (char32_t C : Utf8ToCodePoints(AText)) {
    if (MapsToNothing(C)) continue;
    Mapped.push_back(MapsToSpace(C) ? U' ' : FoldCase(C));
  }
  // RFC 4518 §2.6.1: one space at each end, two for every inner run.
  std::u32string Out;
  size_t I = 0;
  while (I < Mapped.size() && Mapped[I] == U' ') ++I;
  size_t End = Mapped.size();
  while (End > I && Mapped[End - 1] == U' ') --End;
  // Text of spaces only becomes a single space, while text with nothing left after mapping stays
  // empty, so the two do not compare equal.
  if (I == End) return std::string(Mapped.empty() ? "" : " ");
  Out.push_back(U' ');
  while (I < End) {
    // The skip needs no bound check: trailing spaces are already cut off, so Mapped[End - 1] is
    // not a space and stops it.
    if (Mapped[I] == U' ') {
      while (Mapped[I] == U' ') ++I;
      Out.append(U"  ");
    } else {
      Out.push_back(Mapped[I++]);
    }
  }
  Out.push_back(U' ');
  std::string Text;
  for (char32_t C : Out) AppendUtf8(Text, C);
  return Text;
}

} // namespace

ZQ_OID_FUNC(OID_RDN_COMMON_NAME, "2.5.4.3")
ZQ_OID_FUNC(OID_RDN_COUNTRY, "2.5.4.6")
ZQ_OID_FUNC(OID_RDN_LOCALITY, "2.5.4.7")
ZQ_OID_FUNC(OID_RDN_STATE_OR_PROVINCE, "2.5.4.8")
ZQ_OID_FUNC(OID_RDN_ORGANIZATION, "2.5.4.10")
ZQ_OID_FUNC(OID_RDN_ORGANIZATION_UNIT, "2.5.4.11")
ZQ_OID_FUNC(OID_RDN_EMAIL, "1.2.840.113549.1.9.1")

void TOmRelativeDistinguishedName::SetCount(int AValue) {
  // A negative count is treated as zero. All five vectors are resized together.
  const auto N = static_cast<size_t>(std::max(AValue, 0));
  FOIDs.resize(N);
  FValues.resize(N);
  FTags.resize(N, ZQ_ASN1_OCTETSTRING);
  FNormValues.resize(N);
  FGroups.resize(N, 0);
}

// The one place where an attribute is appended, so the vectors grow in step; the normal form
// starts unset. Attributes of one group must be added one after another, because SaveToBytes joins
// only neighbours. Returns the new index.
int TOmRelativeDistinguishedName::AddToGroup(TByteSpan AOID, TByteSpan AValue, uint8_t ATag, int AGroup) {
  FOIDs.emplace_back(AOID.begin(), AOID.end());
  FValues.emplace_back(AValue.begin(), AValue.end());
  FTags.push_back(ATag == 0 ? ZQ_ASN1_OCTETSTRING : ATag);
  FNormValues.emplace_back();
  FGroups.push_back(AGroup);
  return GetCount() - 1;
}

// Puts the attribute in a SET of its own by taking the last group number plus one: after group 2
// it uses 3.
int TOmRelativeDistinguishedName::Add(TByteSpan AOID, TByteSpan AValue, uint8_t ATag) {
  return AddToGroup(AOID, AValue, ATag, FGroups.empty() ? 0 : FGroups.back() + 1);
}

// An index out of range is ignored. Group numbers are not closed up afterwards, which does no harm
// since only equality between neighbours counts.
void TOmRelativeDistinguishedName::Remove(int AIndex) {
  if (AIndex < 0 || AIndex >= GetCount()) return;
  const auto I = static_cast<size_t>(AIndex);
  FOIDs.erase(FOIDs.begin() + static_cast<std::ptrdiff_t>(I));
  FValues.erase(FValues.begin() + static_cast<std::ptrdiff_t>(I));
  FTags.erase(FTags.begin() + static_cast<std::ptrdiff_t>(I));
  FNormValues.erase(FNormValues.begin() + static_cast<std::ptrdiff_t>(I));
  FGroups.erase(FGroups.begin() + static_cast<std::ptrdiff_t>(I));
}

// Gives the first match when an OID occurs more than once, or -1 when it is absent.
int TOmRelativeDistinguishedName::IndexOf(TByteSpan AOID) const {
  for (size_t I = 0; I < FOIDs.size(); ++I)
    if (EqualBytes(FOIDs[I], AOID)) return static_cast<int>(I);
  return -1;
}

void TOmRelativeDistinguishedName::Clear() noexcept {
  FOIDs.clear();
  FValues.clear();
  FTags.clear();
  FNormValues.clear();
  FGroups.clear();
}

void TOmRelativeDistinguishedName::Assign(const TOmRelativeDistinguishedName& ASource) {
  if (&ASource == this) return;
  FOIDs = ASource.FOIDs;
  FValues = ASource.FValues;
  FTags = ASource.FTags;
  FNormValues = ASource.FNormValues;
  FGroups = ASource.FGroups;
}

// A constructed value is stored as its whole encoding and has no single string, so it is shown in
// hexadecimal.
std::string TOmRelativeDistinguishedName::GetStringValue(int AIndex) const {
  const uint8_t Tag = GetTag(AIndex);
  if (Tag & ZQ_ASN1_CONSTRAINED_FLAG) return HexEncode(GetValue(AIndex));
  return ASN1ReadString(GetValue(AIndex), Tag);
}

// Computes the normal form once and keeps it, so even this const call writes to the object. The
// reference points into the list and must not be kept across additions or removals. A bad index
// raises std::out_of_range.
const std::string& TOmRelativeDistinguishedName::GetNormValue(int AIndex) const {
  auto& Slot = FNormValues.at(static_cast<size_t>(AIndex));
  if (!Slot) Slot = Normalise(GetStringValue(AIndex));
  return *Slot;
}

std::vector<TBytes> TOmRelativeDistinguishedName::GetValuesByOID(TByteSpan AOID) const {
  std::vector<TBytes> Out;
  for (size_t I = 0; I < FOIDs.size(); ++I)
    if (EqualBytes(FOIDs[I], AOID)) Out.push_back(FValues[I]);
  return Out;
}

// An absent attribute and one with an empty value both give an empty result; use IndexOf to tell
// them apart.
TBytes TOmRelativeDistinguishedName::GetFirstValueByOID(TByteSpan AOID) const {
  const int I = IndexOf(AOID);
  return I < 0 ? TBytes{} : GetValue(I);
}

std::vector<std::string> TOmRelativeDistinguishedName::GetStringValuesByOID(TByteSpan AOID) const {
  std::vector<std::string> Out;
  for (size_t I = 0; I < FOIDs.size(); ++I)
    if (EqualBytes(FOIDs[I], AOID)) Out.push_back(GetStringValue(static_cast<int>(I)));
  return Out;
}

std::string TOmRelativeDistinguishedName::GetFirstStringValueByOID(TByteSpan AOID) const {
  const int I = IndexOf(AOID);
  return I < 0 ? std::string() : GetStringValue(I);
}

// Expects the SEQUENCE of SETs itself and uses the position of each SET as the group number. If a
// malformed part raises, the attributes read before it remain in the list.
void TOmRelativeDistinguishedName::LoadFromTag(const TOmASN1ConstrainedTag& ATag) {
  Clear();
  for (int G = 0; G < ATag.Count(); ++G) {
    const TOmASN1ConstrainedTag* Set = Constructed(ATag.GetField(G), ZQ_ASN1_SET);
    if (!Set) RaiseBadName();
    for (int A = 0; A < Set->Count(); ++A) {
      const TOmASN1ConstrainedTag* Attr = Constructed(Set->GetField(A), ZQ_ASN1_SEQUENCE);
      // An attribute is exactly a pair of type and value; the count check comes before the two
      // field accesses below.
      if (!Attr || Attr->Count() != 2) RaiseBadName();
      const TOmASN1SimpleTag* OID = Primitive(Attr->GetField(0), ZQ_ASN1_OBJECT);
      if (!OID) RaiseBadName();
      const TOmASN1CustomTag* Value = Attr->GetField(1);
      // A constructed value is kept whole (identifier, length and content) under its own
      // identifier, so that it is written back unchanged.
      if (Value->IsConstrained())
        AddToGroup(OID->GetContent(), Value->SaveToBytes(), Value->GetTagId(), G);
      else
        AddToGroup(OID->GetContent(), static_cast<const TOmASN1SimpleTag*>(Value)->GetContent(),
                   Value->GetTagId() == 0 ? ZQ_ASN1_OCTETSTRING : Value->GetTagId(), G);
    }
  }
}

// Parse errors, trailing data and a wrong outer tag all surface as EOmRDNError. The old content
// survives these, because clearing happens only in LoadFromTag.
void TOmRelativeDistinguishedName::LoadFromBuffer(TByteSpan ADER) {
  std::unique_ptr<TOmASN1ConstrainedTag> Root;
  try {
    Root = LoadSingle(ADER);
  } catch (const EFerrotypeError&) {
    RaiseBadName();
  }
  const TOmASN1ConstrainedTag* Name = Root ? Constructed(Root->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
  if (!Name) RaiseBadName();
  LoadFromTag(*Name);
}

// Walks the list in runs of equal group number, one SET for each run: groups 0, 0, 1 give a SET of
// two attributes and a SET of one.
TBytes TOmRelativeDistinguishedName::SaveToBytes() const {
  std::vector<TBytes> Sets;
  size_t I = 0;
  while (I < FOIDs.size()) {
    std::vector<TBytes> Attrs;
    const int Group = FGroups[I];
    for (; I < FOIDs.size() && FGroups[I] == Group; ++I) {
      // A constructed value already includes its identifier and length, so wrapping it again would
      // nest it; primitive values hold content only and are wrapped here.
      const TBytes Value =
          (FTags[I] & ZQ_ASN1_CONSTRAINED_FLAG) ? FValues[I] : WritePrimitive(FTags[I], FValues[I]);
      Attrs.push_back(WriteArraySequence({WriteOID(FOIDs[I]), Value}));
    }
    Sets.push_back(WriteSet(Attrs));
  }
  return WriteArraySequence(Sets);
}

// Goes through the DER form so that both ways of saving share one encoder. Root must live until
// CopyTag has made its deep copy.
void TOmRelativeDistinguishedName::SaveToTag(TOmASN1ConstrainedTag& ATag) const {
  auto Root = LoadSingle(SaveToBytes());
  if (!Root) RaiseBadName();
  CopyTag(*Root->GetField(0), ATag);
}

// Writes the form "/C=XX/CN=Name", with the dotted OID where the table has no name. Grouping into
// SETs does not show in the text.
std::string TOmRelativeDistinguishedName::SaveToDNString() const {
  std::string Out;
  for (int I = 0; I < GetCount(); ++I) {
    std::string Name;
    for (const auto& P : CPrefixes)
      if (EqualBytes(GetOID(I), OIDFromString(P.Dotted))) {
        Name = P.Name;
        break;
      }
    if (Name.empty()) Name = OIDText(GetOID(I));
    Out += "/" + Name + "=" + GetStringValue(I);
  }
  return Out;
}

// Replaces the content, also when it raises later. Liberal mode skips parts without an equals sign
// or with an unknown name, where strict mode raises.
void TOmRelativeDistinguishedName::LoadFromDNString(std::string_view AText, bool ALiberalMode) {
  Clear();
  for (const std::string& Part : Split(AText, '/')) {
    const std::string_view Item = Trim(Part);
    // The text before a leading slash is empty and is skipped in both modes.
    if (Item.empty()) continue;
    // Only the first equals sign separates, so "CN=a=b" gives the value "a=b".
    const size_t Eq = Item.find('=');
    if (Eq == std::string_view::npos) {
      if (ALiberalMode) continue;
      RaiseBadName();
    }
    const std::string_view Name = Trim(Item.substr(0, Eq));
    const std::string_view Value = Trim(Item.substr(Eq + 1));
    TBytes OID;
    for (const auto& P : CPrefixes)
      if (SameText(Name, P.Name)) {
        OID = OIDFromString(P.Dotted);
        break;
      }
    // A name missing from the table is tried as a dotted OID, which lets the output of
    // SaveToDNString for unlisted attributes be read back.
    if (OID.empty()) {
      try {
        OID = OIDFromString(Name);
      } catch (const EFerrotypeError&) {
        if (ALiberalMode) continue;
        RaiseBadName();
      }
    }
    // Each part gets its own group and the octet string tag. CompareRDN therefore sees a
    // difference from the same value under another tag unless IgnoreTagsWhenComparingRDNs is set.
    Add(OID, BytesOf(Utf8ToLow8Bits(Value)), ZQ_ASN1_OCTETSTRING);
  }
}

namespace {

// One-way test: each attribute of A needs some match in B. Several attributes of A may share one
// match, extra attributes in B are ignored, and an empty A fits any B.
template <class TEqual>
bool AllFound(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B, TEqual&& AEqual) {
  for (int I = 0; I < A.GetCount(); ++I) {
    bool Found = false;
    for (int J = 0; J < B.GetCount() && !Found; ++J)
      Found = EqualBytes(A.GetOID(I), B.GetOID(J)) && AEqual(I, J);
    if (!Found) return false;
  }
  return true;
}

// Same count, and each attribute of A matched to a distinct attribute of B: equal as multisets.
// The attribute equalities are equivalences, so taking the first free match never goes wrong.
template <class TEqual>
bool SameAttributes(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B,
                    TEqual&& AEqual) {
  // With equal counts, pairing every attribute of A with an unused one of B leaves none over, so
  // no reverse pass is needed. For X, X, Y against X, Y, Y the second X finds no free partner and
  // the result is false, although AllFound would accept it.
  if (A.GetCount() != B.GetCount()) return false;
  std::vector<bool> Used(static_cast<size_t>(B.GetCount()), false);
  for (int I = 0; I < A.GetCount(); ++I) {
    bool Found = false;
    for (int J = 0; J < B.GetCount() && !Found; ++J) {
      if (Used[static_cast<size_t>(J)] || !EqualBytes(A.GetOID(I), B.GetOID(J)) || !AEqual(I, J)) continue;
      Used[static_cast<size_t>(J)] = true;
      Found = true;
    }
    if (!Found) return false;
  }
  return true;
}

// Compares stored octets, so case and spacing count here.
bool SameValue(const TOmRelativeDistinguishedName& A, int I, const TOmRelativeDistinguishedName& B, int J) {
  return EqualBytes(A.GetValue(I), B.GetValue(J)) &&
         (IgnoreTagsWhenComparingRDNs || A.GetTag(I) == B.GetTag(J));
}

} // namespace

// Order and grouping into SETs are not compared, only the attributes themselves.
bool CompareRDN(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B) {
  return SameAttributes(A, B, [&](int I, int J) { return SameValue(A, I, B, J); });
}

// Not symmetric: A is the pattern and B the name tested, so swapping them can change the result.
bool NonstrictCompareRDN(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B) {
  return AllFound(A, B, [&](int I, int J) { return SameValue(A, I, B, J); });
}

// Ignores case and spacing through the normal forms. Tags matter only in how they make the octets
// decode to text.
bool CompareRDNAsStrings(const TOmRelativeDistinguishedName& A, const TOmRelativeDistinguishedName& B) {
  return SameAttributes(A, B, [&](int I, int J) { return A.GetNormValue(I) == B.GetNormValue(J); });
}

// The one-way test on normalised text, with the same roles for A and B as in NonstrictCompareRDN.
bool NonstrictCompareRDNAsStrings(const TOmRelativeDistinguishedName& A,
                                  const TOmRelativeDistinguishedName& B) {
  return AllFound(A, B, [&](int I, int J) { return A.GetNormValue(I) == B.GetNormValue(J); });
}

} // namespace zq
