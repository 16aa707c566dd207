#pragma once

// AlgorithmIdentifier (RFC 5280 §4.1.1.2: SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY
// OPTIONAL }) as typed objects. The class of an identifier follows from its OID; each class reads
// and writes its own parameters.

#include <cstdint>
#include <memory>
#include <string>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmAlgorithmIdentifierError, EFerrotypeError);

// Big-endian integers in and out of primitive tags: an INTEGER loses one leading 0x00 when read
// and gains one in front of a set top bit when written; other tags take the octets unchanged.
void ReadASN1TagData(const TOmASN1SimpleTag& ATag, TBytes& AValue);
void WriteASN1TagData(TOmASN1SimpleTag& ATag, TByteSpan AValue);

class TOmAlgorithmIdentifier {
public:
  TOmAlgorithmIdentifier() = default;
  virtual ~TOmAlgorithmIdentifier() = default;
  TOmAlgorithmIdentifier(const TOmAlgorithmIdentifier&) = delete;
  TOmAlgorithmIdentifier& operator=(const TOmAlgorithmIdentifier&) = delete;

  // The factories return objects the caller owns. CreateFromTag takes the AlgorithmIdentifier
  // SEQUENCE itself.
  static std::unique_ptr<TOmAlgorithmIdentifier> CreateFromTag(const TOmASN1CustomTag& ATag);
  static std::unique_ptr<TOmAlgorithmIdentifier> CreateFromBuffer(TByteSpan ABuffer);
  static std::unique_ptr<TOmAlgorithmIdentifier> CreateByAlgorithmOID(TByteSpan AOID);
  static std::unique_ptr<TOmAlgorithmIdentifier> CreateByAlgorithm(int32_t AAlgorithm);

  // Reads the parameters element of the AlgorithmIdentifier SEQUENCE ATag (its second child, if
  // any). The base accepts exactly one NULL.
  virtual void LoadParameters(const TOmASN1ConstrainedTag& ATag);
  // The DER of the parameters element, or empty when none is written.
  virtual TBytes WriteParameters() const;
  virtual bool CheckAlgorithmOID(TByteSpan AOID) const;
  virtual void SetAlgorithm(int32_t AValue);
  virtual void SetAlgorithmOID(TByteSpan AValue);
  virtual bool GetIsSignatureAlgorithm() const { return false; }
  virtual bool GetIsPublicKeyAlgorithm() const { return false; }
  virtual bool GetIsEncryptionAlgorithm() const { return false; }
  virtual bool GetIsHashAlgorithm() const { return false; }
  virtual int32_t GetSignatureHashAlgorithm() const { return ZQ_ALGORITHM_UNKNOWN; }
  // Copies the OID and constant, then the class's own fields from a source it accepts.
  virtual void Assign(const TOmAlgorithmIdentifier* ASource);

  std::unique_ptr<TOmAlgorithmIdentifier> Clone() const;
  // Same DER encoding.
  bool Equals(const TOmAlgorithmIdentifier& AOther) const;
  bool IsAlgorithmSupported(int32_t AAlgorithm) const;
  void LoadFromBuffer(TByteSpan ABuffer);
  void LoadFromTag(const TOmASN1CustomTag& ATag);
  // Two-call DER output.
  bool SaveToBuffer(void* ABuffer, size_t& ASize) const;
  TBytes SaveToBytes() const;
  // Makes ATag the AlgorithmIdentifier SEQUENCE.
  void SaveToTag(TOmASN1ConstrainedTag& ATag) const;

  const TBytes& GetAlgorithmOID() const noexcept { return FAlgorithmOID; }
  int32_t GetAlgorithm() const noexcept { return FAlgorithm; }

protected:
  // The parameters element, after the shape check (null when absent).
  static const TOmASN1CustomTag* ParametersOf(const TOmASN1ConstrainedTag& ATag);
  [[noreturn]] static void RaiseInvalidParameters();
  // The source's OID and constant; raises for a null source.
  void AssignBase(const TOmAlgorithmIdentifier* ASource);

  TBytes FAlgorithmOID;
  int32_t FAlgorithm = ZQ_ALGORITHM_UNKNOWN;
};

class TOmRSAAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmRSAAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  void SetAlgorithmOID(TByteSpan AValue) override;
  bool GetIsSignatureAlgorithm() const override { return true; }
  bool GetIsEncryptionAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return FAlgorithm == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION; }
  int32_t GetSignatureHashAlgorithm() const override { return FHashAlgorithm; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  // Selects the RSA signature algorithm of the digest (rsaEncryption for a digest without one).
  void SetHashAlgorithm(int32_t AValue);

private:
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
};

// RSASSA-PSS-params (RFC 4055 §3.1).
class TOmRSAPSSAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmRSAPSSAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  // Always the parameter SEQUENCE with the digest, MGF1 and salt length written out; the
  // trailer field only when it is not 1.
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsSignatureAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  int32_t GetSignatureHashAlgorithm() const override { return FHashAlgorithm; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  // Settings for a new signature with AHashAlgorithm: MGF1 over the same digest and a salt as
  // long as the digest (RFC 4055 §3.1).
  void SetForNewSignature(int32_t AHashAlgorithm);

  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t AValue) noexcept { FHashAlgorithm = AValue; }
  int32_t GetSaltSize() const noexcept { return FSaltSize; }
  void SetSaltSize(int32_t AValue) noexcept { FSaltSize = AValue; }
  int32_t GetTrailerField() const noexcept { return FTrailerField; }
  void SetTrailerField(int32_t AValue) noexcept { FTrailerField = AValue; }
  int32_t GetMGF() const noexcept { return FMGF; }
  void SetMGF(int32_t AValue) noexcept { FMGF = AValue; }
  int32_t GetMGFHashAlgorithm() const noexcept { return FMGFHashAlgorithm; }
  void SetMGFHashAlgorithm(int32_t AValue) noexcept { FMGFHashAlgorithm = AValue; }

private:
  void SetDefaults() noexcept;

  int32_t FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  int32_t FSaltSize = 20;
  int32_t FTrailerField = 1;
  int32_t FMGF = ZQ_CERT_MGF1;
  int32_t FMGFHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
};

// RSAES-OAEP-params (RFC 4055 §4.1).
class TOmRSAOAEPAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmRSAOAEPAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsEncryptionAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t AValue) noexcept { FHashAlgorithm = AValue; }
  int32_t GetMGF() const noexcept { return FMGF; }
  void SetMGF(int32_t AValue) noexcept { FMGF = AValue; }
  int32_t GetMGFHashAlgorithm() const noexcept { return FMGFHashAlgorithm; }
  void SetMGFHashAlgorithm(int32_t AValue) noexcept { FMGFHashAlgorithm = AValue; }
  const std::string& GetStrLabel() const noexcept { return FStrLabel; }
  void SetStrLabel(std::string AValue) { FStrLabel = std::move(AValue); }
  bool GetWriteDefaults() const noexcept { return FWriteDefaults; }
  void SetWriteDefaults(bool AValue) noexcept { FWriteDefaults = AValue; }

private:
  int32_t FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  int32_t FMGF = ZQ_CERT_MGF1;
  int32_t FMGFHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  std::string FStrLabel;
  bool FWriteDefaults = false;
};

// Dss-Parms (RFC 3279 §2.3.2) for the key OIDs; signature OIDs carry none.
class TOmDSAAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmDSAAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsSignatureAlgorithm() const override;
  bool GetIsPublicKeyAlgorithm() const override { return FAlgorithm == ZQ_CERT_ALGORITHM_ID_DSA; }
  int32_t GetSignatureHashAlgorithm() const override;
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  TBytes FP, FQ, FG;
};

// DomainParameters (RFC 3279 §2.3.3).
class TOmDHAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmDHAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  bool GetIsEncryptionAlgorithm() const override { return true; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  TBytes FP, FQ, FG;
};

// ECParameters (RFC 5480 §2.1.1; specified curves per RFC 3279 §2.3.5).
class TOmECAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmECAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  int32_t FVersion = 1;
  TBytes FCurve;
  TBytes FFieldID;
  int32_t FFieldType = 0;
  TBytes FBasis;
  int32_t FM = 0, FK1 = 0, FK2 = 0, FK3 = 0;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  bool FSpecifiedCurve = false;
  bool FCompressPoints = false;
  bool FHybridPoints = false;
  bool FImplicitCurve = false;
  TBytes FSeed, FP, FN;
  int32_t FH = 0;
  TBytes FA, FB, FX, FY, FBase;
};

// ECDSA signature identifiers; RFC 5758 §3.2: written without parameters.
class TOmECDSAAlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmECDSAAlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  void SetAlgorithmOID(TByteSpan AValue) override;
  bool GetIsSignatureAlgorithm() const override { return true; }
  int32_t GetSignatureHashAlgorithm() const override { return FHashAlgorithm; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t AValue);

private:
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
};

// GOST R 34.10 public-key parameters (RFC 4357 §10.3 / RFC 4491).
class TOmGOST3410AlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmGOST3410AlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override;
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;

  TBytes FPublicKeyParamSet, FDigestParamSet, FEncryptionParamSet;
};

class TOmGOST3411WithGOST3410AlgorithmIdentifier : public TOmAlgorithmIdentifier {
public:
  TOmGOST3411WithGOST3410AlgorithmIdentifier();
  void LoadParameters(const TOmASN1ConstrainedTag& ATag) override;
  TBytes WriteParameters() const override { return {}; }
  bool CheckAlgorithmOID(TByteSpan AOID) const override;
  bool GetIsSignatureAlgorithm() const override { return true; }
  int32_t GetSignatureHashAlgorithm() const override { return ZQ_ALGORITHM_DGST_GOST_R3411_1994; }
  void Assign(const TOmAlgorithmIdentifier* ASource) override;
};

} // namespace zq
