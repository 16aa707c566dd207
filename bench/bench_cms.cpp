// A detached CMS SignedData over a SHA-256 digest, as a PDF signature holds it: signed attributes
// (contentType, messageDigest, signingTime), the RSA signature, the PKCS#12 file's certificates
// and the DER encoding. Ours (TOmMessageSigner) against OpenSSL's CMS API with the same key and
// certificates. Prints "<what>: ours <x> us/msg, peer <y> us/msg, ratio <ours/peer>" (lower is
// better for us); each side's output is checked by the other side's verifier first.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "asn1/ZQASN1.h"
#include "bench/bench_util.h"
#include "cms/ZQMessages.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "pki/ZQPKCS12.h"

namespace {

using zq::bench::BestPerCall;
using zq::bench::ReadFile;

// The PKCS#12 file's certificate with its key first, then the others.
void FillStorage(zq::TOmMemoryCertStorage& AStorage, const zq::TBytes& AFile) {
  zq::TOmX509Certificate Signer;
  if (Signer.LoadFromBufferPFX(AFile, "test") != 0) throw std::runtime_error("cannot load the PKCS#12 file");
  AStorage.Add(&Signer, true);
  zq::TOmPKCS12Message Message;
  Message.SetPassword("test");
  Message.LoadFromBuffer(AFile);
  for (const zq::TBytes& DER : Message.GetCertificates()) {
    zq::TOmX509Certificate Cert;
    Cert.LoadFromBuffer(DER);
    if (!Cert.Equals(Signer)) AStorage.Add(&Cert, false);
  }
}

// OpenSSL: the same message through CMS_add1_signer with deferred signing, the messageDigest
// set from the digest, then CMS_SignerInfo_sign (which adds the signing time).
struct TPeer {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  STACK_OF(X509) * Chain = nullptr;

  explicit TPeer(const zq::TBytes& AFile) {
    const unsigned char* P = AFile.data();
    PKCS12* P12 = d2i_PKCS12(nullptr, &P, static_cast<long>(AFile.size()));
    if (!P12 || PKCS12_parse(P12, "test", &Key, &Cert, &Chain) != 1)
      throw std::runtime_error("OpenSSL PKCS12_parse");
    PKCS12_free(P12);
  }
  ~TPeer() {
    EVP_PKEY_free(Key);
    X509_free(Cert);
    sk_X509_pop_free(Chain, X509_free);
  }

  zq::TBytes Sign(const zq::TBytes& ADigest) const {
    const unsigned Flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    CMS_ContentInfo* CMS = CMS_sign(nullptr, nullptr, Chain, nullptr, Flags);
    CMS_SignerInfo* SI = CMS ? CMS_add1_signer(CMS, Cert, Key, EVP_sha256(), Flags) : nullptr;
    zq::TBytes Out;
    if (SI &&
        CMS_signed_add1_attr_by_NID(SI, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data),
                                    -1) &&
        CMS_signed_add1_attr_by_NID(SI, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, ADigest.data(),
                                    static_cast<int>(ADigest.size())) &&
        CMS_SignerInfo_sign(SI) == 1) {
      unsigned char* Der = nullptr;
      const int Len = i2d_CMS_ContentInfo(CMS, &Der);
      if (Len > 0) Out.assign(Der, Der + Len);
      OPENSSL_free(Der);
    }
    CMS_ContentInfo_free(CMS);
    return Out;
  }
};

// OpenSSL's verifier on our output: signature, attributes and messageDigest over the content.
bool PeerVerifies(const zq::TBytes& AMessage, const zq::TBytes& AContent) {
  const unsigned char* P = AMessage.data();
  CMS_ContentInfo* CMS = d2i_CMS_ContentInfo(nullptr, &P, static_cast<long>(AMessage.size()));
  BIO* Content = BIO_new_mem_buf(AContent.data(), static_cast<int>(AContent.size()));
  const bool Ok =
      CMS && CMS_verify(CMS, nullptr, nullptr, Content, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  BIO_free(Content);
  CMS_ContentInfo_free(CMS);
  return Ok;
}

bool Run(const char* AFile, const char* ALabel) {
  const zq::TBytes File = ReadFile(std::string(ZQ_CMS_DATA_DIR) + "/" + AFile);
  const zq::TBytes Content = zq::BytesOf("%PDF-1.7 the signed byte ranges of a document\n");
  const zq::TBytes Digest =
      zq::TOmHashFunction::Hash(zq::ZQ_ALGORITHM_DGST_SHA256, Content.data(), Content.size());

  zq::TOmMemoryCertStorage Storage;
  FillStorage(Storage, File);
  zq::TOmMessageSigner Signer;
  Signer.SetCertStorage(&Storage);
  Signer.SetHashAlgorithm(zq::ZQ_ALGORITHM_DGST_SHA256);
  Signer.SetUseUndefSize(false);
  Signer.SetInputIsHash(true);
  Signer.SetSigningOptions({zq::soInsertSigningTime});
  Signer.GetAuthenticatedAttributes().Add(zq::OID_ATTR_CONTENT_TYPE(), {zq::WriteOID(zq::OID_PKCS7_DATA())});
  TPeer Peer(File);

  zq::TBytes Ours, Theirs;
  bool Ok = true;
  const auto [OursUs, PeerUs] = BestPerCall([&] { Ok &= Signer.Sign(Digest, Ours, true) == 0; },
                                            [&] { Ok &= !(Theirs = Peer.Sign(Digest)).empty(); });
  zq::TOmMessageVerifier Verifier;
  Ok = Ok && PeerVerifies(Ours, Content) && Verifier.VerifyDigest(Theirs, Digest) == 0;
  if (!Ok) {
    std::fprintf(stderr, "%s: signing failed or the other side rejects the message\n", ALabel);
    return false;
  }
  std::printf("CMS SignedData over a digest, %s SHA-256: ours %.1f us/msg, peer %.1f us/msg, ratio %.2f\n",
              ALabel, OursUs, PeerUs, OursUs / PeerUs);

  // The signature value alone, through our provider and through EVP_PKEY_sign: the share of the
  // message's time that is the RSA operation.
  zq::TOmRSAPublicKeyCrypto Crypto;
  Crypto.SetKeyMaterial(Storage.GetCertificate(0)->GetKeyMaterial());
  Crypto.SetHashAlgorithm(zq::ZQ_ALGORITHM_DGST_SHA256);
  Crypto.SetInputIsHash(true);
  EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(Peer.Key, nullptr);
  EVP_PKEY_sign_init(Ctx);
  EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256());
  zq::TBytes Raw(1024);
  const auto [OursSigUs, PeerSigUs] =
      BestPerCall([&] { Ok &= !Crypto.SignDetached(Digest).empty(); },
                  [&] {
                    size_t Size = Raw.size();
                    Ok &= EVP_PKEY_sign(Ctx, Raw.data(), &Size, Digest.data(), Digest.size()) == 1;
                  });
  EVP_PKEY_CTX_free(Ctx);
  std::printf("  of which the %s PKCS#1 v1.5 signature: ours %.1f us/sig, peer %.1f us/sig, ratio %.2f\n",
              ALabel, OursSigUs, PeerSigUs, OursSigUs / PeerSigUs);
  return Ok;
}

} // namespace

int main() {
  bool Ok = true;
  Ok &= Run("leaf.p12", "RSA-2048");
  Ok &= Run("leaf4096.p12", "RSA-4096");
  return Ok ? 0 : 1;
}
