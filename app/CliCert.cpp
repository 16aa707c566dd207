/*
 * Reads certificates from a file and lists them as text or JSON. CmdCert parses the arguments,
 * reads the optional password and calls LoadCertificateFile, which looks at the content to choose
 * between the PKCS#12, PEM and single-certificate paths. The loaded certificates are owned by a
 * TCertificates vector and PrintCertificates gets plain pointers into it, so the vector must
 * outlive the printing. Both printers take key and signature algorithm from the same helpers, so
 * the two formats agree on them. Usage errors return 2, while load failures leave as exceptions.
 */
#include "app/CliCert.h"

#include <memory>

#include "asn1/ZQASN1.h"
#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvUtils.h"
#include "pki/ZQPEM.h"
#include "pki/ZQPKCS12.h"

namespace zq::cli {

namespace {

// The quotes are part of the result, so it stands as a complete JSON string and callers add none
// of their own.
std::string Json(std::string_view AText) { return "\"" + JsonEscape(AText) + "\""; }

// Encodes one byte at a time and puts a colon before every byte but the first: three bytes give
// three hex pairs and two colons. An empty digest gives an empty string.
std::string Fingerprint(TByteSpan ADigest) {
  std::string Out;
  for (size_t I = 0; I < ADigest.size(); ++I) Out += (I ? ":" : "") + HexEncode(ADigest.subspan(I, 1));
  return Out;
}

// Looks the algorithm up in a table of names and falls back to the OID, so that an algorithm the
// table lacks is still identified. "unknown" is left for a certificate that has no algorithm
// identifier.
std::string SignatureAlgorithmName(const TOmX509Certificate& ACert) {
  static const std::pair<int32_t, const char*> Names[] = {
      {ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION, "md5WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION, "sha1WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_SHA224_RSA_ENCRYPTION, "sha224WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION, "sha256WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION, "sha384WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION, "sha512WithRSAEncryption"},
      {ZQ_CERT_ALGORITHM_ID_RSAPSS, "rsassaPss"},
      {ZQ_CERT_ALGORITHM_SHA1_ECDSA, "ecdsa-with-SHA1"},
      {ZQ_CERT_ALGORITHM_SHA224_ECDSA, "ecdsa-with-SHA224"},
      {ZQ_CERT_ALGORITHM_SHA256_ECDSA, "ecdsa-with-SHA256"},
      {ZQ_CERT_ALGORITHM_SHA384_ECDSA, "ecdsa-with-SHA384"},
      {ZQ_CERT_ALGORITHM_SHA512_ECDSA, "ecdsa-with-SHA512"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA1, "dsaWithSHA1"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA256, "dsa_with_SHA256"},
  };
  const TOmAlgorithmIdentifier* Id = ACert.GetSignatureAlgorithmIdentifier();
  if (!Id) return "unknown";
  for (const auto& [Alg, Name] : Names)
    if (Alg == Id->GetAlgorithm()) return Name;
  return OIDText(Id->GetAlgorithmOID());
}

// Bits stays 0 while no size is known. PrintText leaves the size out in that case, whereas
// PrintJson writes the 0.
struct TKeyDescription {
  std::string Algorithm;
  int Bits = 0;
};

// The switch settles the name and, for a listed named curve, the size. Whatever leaves Bits at 0
// gets its size from the certificate at the end.
TKeyDescription DescribeKey(const TOmX509Certificate& ACert) {
  TKeyDescription D;
  switch (ACert.GetPublicKeyAlgorithm()) {
  case ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION:
    D.Algorithm = "RSA";
    break;
  case ZQ_CERT_ALGORITHM_ID_RSAPSS:
    D.Algorithm = "RSA-PSS";
    break;
  case ZQ_CERT_ALGORITHM_ID_RSAOAEP:
    D.Algorithm = "RSA-OAEP";
    break;
  case ZQ_CERT_ALGORITHM_ID_DSA:
    D.Algorithm = "DSA";
    break;
  case ZQ_CERT_ALGORITHM_DH_PUBLIC:
    D.Algorithm = "DH";
    break;
  case ZQ_CERT_ALGORITHM_EC: {
    D.Algorithm = "EC";
    // The size of a named curve (RFC 5480 §2.1.1.1).
    static const std::pair<const char*, int> Curves[] = {
        {"1.2.840.10045.3.1.7", 256}, {"1.3.132.0.34", 384}, {"1.3.132.0.35", 521}, {"1.3.132.0.33", 224}};
    // The cast gives null for an identifier of another class, and an empty FCurve is passed over.
    // Both leave Bits at 0 for the fallback below, as does a curve that is not in the table. The
    // OID 1.3.132.0.34 sets 384.
    if (auto* EC = dynamic_cast<const TOmECAlgorithmIdentifier*>(ACert.GetPublicKeyAlgorithmIdentifier()))
      for (const auto& [OID, Bits] : Curves)
        if (!EC->FCurve.empty() && OIDText(EC->FCurve) == OID) D.Bits = Bits;
    break;
  }
  default:
    // An algorithm without a case here is shown by its OID; the identifier may be null, which is
    // why it is tested before use.
    D.Algorithm = ACert.GetPublicKeyAlgorithmIdentifier()
                      ? OIDText(ACert.GetPublicKeyAlgorithmIdentifier()->GetAlgorithmOID())
                      : "unknown";
  }
  // Only fills a gap: a size found in the curve table, such as 521, is kept.
  if (D.Bits == 0) D.Bits = ACert.GetPublicKeySize();
  return D;
}

// The sign comes from a separate flag, not from the hex digits: a serial byte 05 with the flag set
// prints as "-05 (negative)".
std::string SerialText(const TOmX509Certificate& ACert) {
  const TBytes Serial = GetOriginalSerialNumber(ACert);
  return ACert.GetNegativeSerial() ? "-" + HexEncode(Serial) + " (negative)" : HexEncode(Serial);
}

// The output is line based, so values read from the certificate go through EscapeControlChars; a
// line feed inside a name would otherwise start a line that looks like another property. AFields
// may be null; when given, its entries come first.
void PrintText(std::ostream& AOut, const TOmX509Certificate& ACert, const TCertFields* AFields) {
  const TKeyDescription Key = DescribeKey(ACert);
  if (AFields)
    for (const auto& [Name, Value] : *AFields) AOut << Name << ": " << EscapeControlChars(Value) << "\n";
  AOut << "subject: " << EscapeControlChars(ACert.GetSubjectRDN().SaveToDNString()) << "\n"
       << "subject common name: " << EscapeControlChars(ACert.GetSubjectName().CommonName) << "\n"
       << "issuer: " << EscapeControlChars(ACert.GetIssuerRDN().SaveToDNString()) << "\n"
       << "issuer common name: " << EscapeControlChars(ACert.GetIssuerName().CommonName) << "\n"
       << "version: " << static_cast<int>(ACert.GetVersion()) << "\n"
       << "serial: " << SerialText(ACert) << "\n"
       << "valid from: " << CertificateTimeToISO(ACert.GetValidFrom()) << "\n"
       << "valid to: " << CertificateTimeToISO(ACert.GetValidTo()) << "\n"
       << "key: " << Key.Algorithm << (Key.Bits > 0 ? " " + IntToStr(Key.Bits) + " bits" : std::string())
       << "\n"
       << "signature algorithm: " << SignatureAlgorithmName(ACert) << "\n"
       << "sha1: " << Fingerprint(ACert.GetHashSHA1()) << "\n"
       << "sha256: " << Fingerprint(ACert.GetCertificateHash(ZQ_ALGORITHM_DGST_SHA256)) << "\n"
       << "private key: " << (ACert.PrivateKeyExists() ? "yes" : "no") << "\n";
  const auto& Extensions = ACert.GetExtensions().GetInOrder();
  AOut << "extensions:" << (Extensions.empty() ? " none" : "") << "\n";
  for (const TOmCustomExtension* Ext : Extensions)
    AOut << "  " << ExtensionName(Ext->GetOID()) << (Ext->GetCritical() ? " (critical)" : "") << ": "
         << EscapeControlChars(Ext->ToText()) << "\n";
}

// Writes one object without a line end, so that PrintCertificates can join several with commas.
// Each extra field ends in a comma, which is valid JSON only because "subject" follows
// unconditionally; keep a fixed member after that loop.
void PrintJson(std::ostream& AOut, const TOmX509Certificate& ACert, const TCertFields* AFields) {
  const TKeyDescription Key = DescribeKey(ACert);
  AOut << "{";
  if (AFields)
    for (const auto& [Name, Value] : *AFields) AOut << Json(Name) << ": " << Json(Value) << ", ";
  // The serial is bare hex here and its sign goes into serial_negative, unlike the text form,
  // which merges the two. The digests are likewise plain hex without colons.
  AOut << "\"subject\": " << Json(ACert.GetSubjectRDN().SaveToDNString())
       << ", \"subject_cn\": " << Json(ACert.GetSubjectName().CommonName)
       << ", \"issuer\": " << Json(ACert.GetIssuerRDN().SaveToDNString())
       << ", \"issuer_cn\": " << Json(ACert.GetIssuerName().CommonName)
       << ", \"version\": " << static_cast<int>(ACert.GetVersion())
       << ", \"serial\": " << Json(HexEncode(GetOriginalSerialNumber(ACert)))
       << ", \"serial_negative\": " << (ACert.GetNegativeSerial() ? "true" : "false")
       << ", \"not_before\": " << Json(CertificateTimeToISO(ACert.GetValidFrom()))
       << ", \"not_after\": " << Json(CertificateTimeToISO(ACert.GetValidTo()))
       << ", \"key_algorithm\": " << Json(Key.Algorithm) << ", \"key_bits\": " << Key.Bits
       << ", \"signature_algorithm\": " << Json(SignatureAlgorithmName(ACert))
       << ", \"sha1\": " << Json(HexEncode(ACert.GetHashSHA1()))
       << ", \"sha256\": " << Json(HexEncode(ACert.GetCertificateHash(ZQ_ALGORITHM_DGST_SHA256)))
       << ", \"private_key\": " << (ACert.PrivateKeyExists() ? "true" : "false") << ", \"extensions\": [";
  // The separator is written before each entry except the first, so an empty list comes out as []
  // and no comma trails.
  bool First = true;
  for (const TOmCustomExtension* Ext : ACert.GetExtensions().GetInOrder()) {
    AOut << (First ? "" : ", ") << "{\"name\": " << Json(ExtensionName(Ext->GetOID()))
         << ", \"oid\": " << Json(OIDText(Ext->GetOID()))
         << ", \"critical\": " << (Ext->GetCritical() ? "true" : "false")
         << ", \"value\": " << Json(Ext->ToText()) << "}";
    First = false;
  }
  AOut << "]}";
}

} // namespace

void PrintCertificates(std::ostream& AOut, const std::vector<const TOmX509Certificate*>& ACertificates,
                       bool AJson, const std::vector<TCertFields>* AFields) {
  // Answers null where there are no extra fields, instead of reading past the end. With three
  // certificates and two sets of fields, index 2 fails the size test and that certificate prints
  // without extras.
  auto FieldsOf = [&](size_t AIndex) {
    return AFields && AIndex < AFields->size() ? &(*AFields)[AIndex] : nullptr;
  };
  // An empty list still gives a complete document with an empty array, while the text form below
  // prints nothing at all.
  if (AJson) {
    AOut << "{\"certificates\": [";
    for (size_t I = 0; I < ACertificates.size(); ++I) {
      if (I) AOut << ", ";
      PrintJson(AOut, *ACertificates[I], FieldsOf(I));
    }
    AOut << "]}\n";
    return;
  }
  for (size_t I = 0; I < ACertificates.size(); ++I) {
    // A single certificate gets no heading. With several, numbering starts at 1 and a blank line
    // precedes each heading but the first.
    if (ACertificates.size() > 1) AOut << (I ? "\n" : "") << "certificate " << I + 1 << ":\n";
    PrintText(AOut, *ACertificates[I], FieldsOf(I));
  }
}

// The file's whole content is the password, less one trailing line end.
TSecureString ReadPasswordFile(const std::string& AFileName) {
  TBytes Data = ReadFileBytes(AFileName);
  TSecureString Password(Data.begin(), Data.end());
  // The raw buffer holds the password too, so it is wiped as soon as the copy is made.
  SecureZero(Data);
  // The CR is looked at only once an LF has been removed. So "abc\r\n" gives "abc", "abc\n\n"
  // keeps one LF, and a lone CR at the end stays part of the password.
  if (!Password.empty() && Password.back() == '\n') {
    Password.pop_back();
    if (!Password.empty() && Password.back() == '\r') Password.pop_back();
  }
  return Password;
}

namespace {

// Shared by both loaders, each with the error code of its own format. It does not return, so the
// callers need no branch after it.
[[noreturn]] void RaiseNeedsPassword(int ACode, const std::string& AFileName) {
  throw EFerrotypeError(ACode, "the file " + AFileName +
                                   " is protected by a password: give it with --password-file");
}

// Every certificate of a PKCS#12 file; those whose key is in the file carry it.
TCertificates LoadPFX(const TBytes& AData, const std::string& AFileName, const TSecureString* APassword) {
  TOmPKCS12Message Message;
  // A missing password is tried as the empty one, so the file is asked to open before the user is
  // asked for anything.
  Message.SetPassword(APassword ? std::string_view(APassword->data(), APassword->size())
                                : std::string_view());
  const int Result = Message.LoadFromBuffer(AData);
  // The hint appears only when no password was given. With a wrong one, the same result goes on to
  // RaisePKCS12Error, since telling the user to supply a password would mislead.
  if (!APassword && (Result == ZQ_PKCS12_ERROR_INVALID_MAC || Result == ZQ_PKCS12_ERROR_INVALID_PASSWORD))
    RaiseNeedsPassword(ZQ_PKCS12_ERROR_INVALID_PASSWORD, AFileName);
  if (Result != 0) RaisePKCS12Error(Result);
  TCertificates Certificates;
  for (size_t I = 0; I < Message.GetCertificates().size(); ++I) {
    auto Cert = std::make_unique<TOmX509Certificate>();
    Cert->LoadFromBuffer(Message.GetCertificates()[I]);
    // A negative index means that no key matches. It must be ruled out before the cast, because -1
    // as size_t would be a huge index.
    if (const int Key = Message.FindKeyForCertificate(I); Key >= 0) {
      const TSecureBytes& Octets = Message.GetPrivateKeys()[static_cast<size_t>(Key)];
      Cert->LoadKeyFromBuffer(TByteSpan(Octets.data(), Octets.size()));
    }
    Certificates.push_back(std::move(Cert));
  }
  // A file that loads but holds no certificates is an error, so the caller can count on at least
  // one entry.
  if (Certificates.empty()) throw EOmCertificateError(ZQ_X509_ERROR_NO_CERTIFICATE, "No certificate found");
  return Certificates;
}

// Every certificate of a PEM file; the one the file's private key belongs to carries it.
TCertificates LoadPEM(const TBytes& AData, const std::string& AFileName, const TSecureString* APassword) {
  // The file is loaded as a whole first, to pair its private key with a certificate. The blocks
  // are then loaded one by one, and the one equal to WithKey is replaced by a copy of it.
  TOmX509Certificate WithKey;
  const int Result = WithKey.LoadFromBufferPEM(
      AData, APassword ? std::string_view(APassword->data(), APassword->size()) : "");
  if (!APassword && Result == PEM_DECODE_RESULT_INVALID_PASSPHRASE) RaiseNeedsPassword(Result, AFileName);
  // This has to come before the general check below, which would hand the same result to
  // RaisePEMError and lose the specific message.
  if (Result == ZQ_X509_ERROR_INVALID_PRIVATE_KEY)
    throw EOmX509Error(Result, "The private key belongs to no certificate in the file or cannot be loaded");
  if (Result != PEM_DECODE_RESULT_OK) RaisePEMError(Result);
  // The second label is searched only when the first finds nothing, so the result never mixes
  // blocks of both labels.
  std::vector<TByteSpan> Blocks = pem::FindBlocks(AData, "CERTIFICATE");
  if (Blocks.empty()) Blocks = pem::FindBlocks(AData, "X509 CERTIFICATE");
  TCertificates Certificates;
  for (const TByteSpan Block : Blocks) {
    auto Cert = std::make_unique<TOmX509Certificate>();
    if (const int R = Cert->LoadFromBufferPEM(Block); R != PEM_DECODE_RESULT_OK) RaisePEMError(R);
    // WithKey ends with this function, so the certificate with its key is cloned into an object
    // the result owns. Without a loaded key no comparison is made.
    if (WithKey.PrivateKeyExists() && Cert->SameCertificate(WithKey)) {
      Cert = std::make_unique<TOmX509Certificate>();
      WithKey.Clone(*Cert, true);
    }
    Certificates.push_back(std::move(Cert));
  }
  return Certificates;
}

} // namespace

// The order of the tests decides: PKCS#12 structure first, then a PEM label, and whatever remains
// is loaded as one certificate. A null APassword means that none was given, which is not the same
// as an empty one. The last path does not use it.
TCertificates LoadCertificateFile(const std::string& AFileName, const TSecureString* APassword) {
  const TBytes Data = ReadFileBytes(AFileName);
  TCertificates Certificates;
  if (IsPKCS12Structure(Data)) {
    Certificates = LoadPFX(Data, AFileName, APassword);
  } else if (!pem::FindBlock(Data, "CERTIFICATE").empty() ||
             !pem::FindBlock(Data, "X509 CERTIFICATE").empty()) {
    Certificates = LoadPEM(Data, AFileName, APassword);
  } else {
    Certificates.push_back(std::make_unique<TOmX509Certificate>());
    Certificates.back()->LoadFromBuffer(Data);
  }
  return Certificates;
}

// The whole command line is checked before a file is read, and the first problem ends the command.
// Options may stand before or after the file name.
int CmdCert(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr) {
  std::string FileName, PasswordFile;
  bool AsJson = false;
  for (size_t I = 0; I < AArgs.size(); ++I) {
    const std::string& A = AArgs[I];
    std::string Problem;
    if (A == "--json")
      AsJson = true;
    else if (A == "--password-file") {
      if (I + 1 < AArgs.size())
        PasswordFile = AArgs[++I];
      else
        Problem = "--password-file needs a file";
    } else if (!A.empty() && A[0] == '-')
      Problem = "unknown option for cert: " + A;
    else if (FileName.empty())
      FileName = A;
    else
      Problem = "cert takes one file";
    if (!Problem.empty()) {
      AErr << "quillet-cli: " << Problem << "\nTry 'quillet-cli --help'.\n";
      return 2;
    }
  }
  if (FileName.empty()) {
    AErr << "quillet-cli: cert needs a file\nTry 'quillet-cli --help'.\n";
    return 2;
  }
  TSecureString Password;
  if (!PasswordFile.empty()) Password = ReadPasswordFile(PasswordFile);
  // Null, and not the empty Password, tells the loader that no password was given; only then does
  // a protected file bring the hint about --password-file. An empty password file counts as a
  // password.
  TCertificates Certificates = LoadCertificateFile(FileName, PasswordFile.empty() ? nullptr : &Password);
  std::vector<const TOmX509Certificate*> List;
  for (const auto& Cert : Certificates) List.push_back(Cert.get());
  PrintCertificates(AOut, List, AsJson);
  return 0;
}

} // namespace zq::cli
