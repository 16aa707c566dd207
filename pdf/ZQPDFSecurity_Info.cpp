// What the public-key handler tells the visible widget about the signer.

#include "pdf/ZQPDFSecurity.h"

#include "crypto/ZQConstants.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQX509.h"

namespace zq {

// Returns false with all three outputs empty when no certificate is found. Once one is found the
// result is true, even if its subject has no name parts.
bool TOmPDFPublicKeySecurityHandler::GetSignatureInfo(std::string& ATitle, std::string& ASignerInfo,
                                                      std::string& AAlgoInfo) {
  ATitle.clear(), ASignerInfo.clear(), AAlgoInfo.clear();
  const TOmX509Certificate* Cert = nullptr;
  // The first stored certificate with a private key wins, since a set Cert ends the loop. A
  // storage holding only certificates without keys falls through to the signer of a read
  // signature.
  if (FCertStorage)
    for (int I = 0; I < FCertStorage->GetCount() && !Cert; ++I)
      if (TOmX509Certificate* C = FCertStorage->GetCertificate(I); C && C->PrivateKeyExists()) Cert = C;
  if (!Cert) Cert = GetSignerCertificate();
  if (!Cert) return false;
  const TName& N = Cert->GetSubjectName();
  ATitle = !N.CommonName.empty() ? N.CommonName : !N.Organization.empty() ? N.Organization : N.EMailAddress;
  // The array order is the order of the lines in ASignerInfo; empty parts leave no blank line.
  const std::pair<const char*, const std::string*> Parts[] = {
      {"CN=", &N.CommonName},       {"C=", &N.Country},  {"O=", &N.Organization},    {"E=", &N.EMailAddress},
      {"OU=", &N.OrganizationUnit}, {"L=", &N.Locality}, {"ST=", &N.StateOrProvince}};
  for (const auto& [Key, Value] : Parts) {
    if (Value->empty()) continue;
    if (!ASignerInfo.empty()) ASignerInfo += "\r\n";
    ASignerInfo += Key + *Value;
  }
  const int32_t Alg = Cert->GetPublicKeyAlgorithm();
  const char* Name = Alg == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION ? "RSA"
                     : Alg == ZQ_CERT_ALGORITHM_EC              ? "EC"
                     : Alg == ZQ_CERT_ALGORITHM_ID_DSA          ? "DSA"
                                                                : "Unknown";
  AAlgoInfo = Name;
  // A size of zero or less is left out, so the text is "RSA 2048 bits" or just "RSA".
  if (const int Bits = Cert->GetPublicKeySize(); Bits > 0) AAlgoInfo += " " + std::to_string(Bits) + " bits";
  if (ATitle.empty()) ATitle = "UNKNOWN SIGNER";
  return true;
}

} // namespace zq
