/*
 * Builds timestamp requests and judges the replies, leaving the transport to derived classes.
 * Their Timestamp calls BeginCall, then CreateRequest, sends the octets, and hands the answer to
 * ProcessReply and, if that returns 0, to MatchTSPRequirements. FTSPInfo links these steps: it
 * holds the nonce that was sent, what ParseCMS read from the token, and the last error text.
 * MakeTimestampHook ties such a client to a signer, so that a new signature gets its token as an
 * unsigned attribute.
 */
#include "net/ZQTSPClient.h"

#include <chrono>
#include <cmath>

#include "asn1/ZQASN1.h"
#include "asn1/ZQASN1Tree.h"
#include "cms/ZQMessages.h"
#include "cms/ZQPKCS7.h"
#include "common/ZQRandom.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

namespace {

double NowUTC() {
  using namespace std::chrono;
  const auto Ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Days as a floating-point number, with 1970-01-01 at 25569: noon UTC on 1970-01-02 is 129600000
  // ms, or 1.5 days, and gives 25570.5. MatchTSPRequirements subtracts this from the token's time,
  // so both must use the same scale.
  return 25569.0 + static_cast<double>(Ms) / 86400000.0;
}

// A reply sent as Base64 text (ASCII, or UTF-16 with its zero octets), decoded; else as it is.
TBytes DecodeIfBase64(TByteSpan AReply) {
  // 0x30 is the tag of a DER SEQUENCE, with which a binary reply starts. Base64 text of such a
  // reply starts with 'M' instead, so the two cannot be confused.
  if (AReply.empty() || AReply[0] == 0x30) return TBytes(AReply.begin(), AReply.end());
  std::string Text;
  // ASCII text in UTF-16 has a zero in one octet of each pair, the second in little-endian order
  // and the first in big-endian. Dropping the zeros leaves plain ASCII.
  const bool Wide = AReply.size() >= 2 && (AReply[1] == 0 || AReply[0] == 0);
  for (size_t I = 0; I < AReply.size(); ++I) {
    if (Wide && AReply[I] == 0) continue;
    if (Wide && I < 2 && (AReply[I] == 0xFF || AReply[I] == 0xFE)) continue;
    Text.push_back(static_cast<char>(AReply[I]));
  }
  try {
    return Base64Decode(Text);
  } catch (const EFerrotypeError&) {
    // Text that does not decode is passed on unchanged, and the ASN.1 parser then decides about
    // it.
    return TBytes(AReply.begin(), AReply.end());
  }
}

// Returns null for a null tag, a primitive one or another type, so that lookups can be chained and
// tested once at the end. The cast relies on the check for a constructed tag before it.
const TOmASN1ConstrainedTag* Seq(const TOmASN1CustomTag* ATag) {
  if (!ATag || !ATag->GetConstrained() || ATag->GetTagId() != ZQ_ASN1_SEQUENCE) return nullptr;
  return static_cast<const TOmASN1ConstrainedTag*>(ATag);
}

std::string StatusName(int AStatus) {
  static const char* const Names[] = {"granted", "grantedWithMods",   "rejection",
                                      "waiting", "revocationWarning", "revocationNotification"};
  // Statuses outside the table stay readable: 3 gives "waiting", 9 gives "status 9".
  return AStatus >= 0 && AStatus < 6 ? Names[AStatus] : "status " + std::to_string(AStatus);
}

// A policy OID as dotted text; hexadecimal when the server sent malformed octets.
std::string PolicyText(TByteSpan AOID) {
  try {
    return OIDToString(AOID);
  } catch (const EFerrotypeError&) {
    return "(malformed OID " + HexEncode(AOID) + ")";
  }
}

} // namespace

TOmCustomTSPClient::TOmCustomTSPClient()
    : FTSPInfo(std::make_unique<TOmClientTSPInfo>()),
      // SHA-256, the signature's own hash: several TSAs refuse SHA-1 requests.
      FHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256) {}

TOmCustomTSPClient::~TOmCustomTSPClient() = default;

void TOmCustomTSPClient::BeginCall() {
  FTSPInfo->Reset();
  if (FNonceSize > 0) {
    // RFC 3161 §2.4.1: a large random number; kept positive and minimal so its INTEGER encoding
    // is the octets themselves.
    TBytes Nonce = TOmRandom::Default().Generate(static_cast<size_t>(std::min(FNonceSize, 8)));
    // Clearing the top bit keeps the INTEGER positive without a padding octet, and setting the
    // lowest bit keeps the first octet from being zero: 0x80 becomes 0x01, 0xFF becomes 0x7F.
    Nonce[0] = static_cast<uint8_t>((Nonce[0] & 0x7F) | 0x01);
    FTSPInfo->SetNonce(Nonce);
  }
}

// Stores the text and hands the code back, so that a failing step can end in one return statement.
// It does not fire the error event; Report does that where the call ends, so inner steps should
// use Fail alone.
int TOmCustomTSPClient::Fail(int ACode, std::string AText) {
  FTSPInfo->SetErrorText(std::move(AText));
  return ACode;
}

int TOmCustomTSPClient::Report(int ACode) {
  if (ACode != 0 && FOnTSPError) FOnTSPError(ACode);
  return ACode;
}

TBytes TOmCustomTSPClient::CreateRequestRFC3161(TByteSpan AHashedData) {
  // TimeStampReq ::= SEQUENCE { version INTEGER { v1(1) }, messageImprint MessageImprint,
  //   reqPolicy TSAPolicyId OPTIONAL, nonce INTEGER OPTIONAL, certReq BOOLEAN DEFAULT FALSE,
  //   extensions [0] IMPLICIT Extensions OPTIONAL }
  std::vector<TBytes> Fields;
  Fields.push_back(WriteInteger(1u));
  // The imprint pairs the hash algorithm's OID, in a sequence of its own, with the digest.
  // MatchTSPRequirements later checks the token's imprint against the same algorithm and digest.
  Fields.push_back(WriteArraySequence({WriteArraySequence({WriteOID(GetOIDByHashAlgorithm(FHashAlgorithm))}),
                                       WriteOctetString(AHashedData)}));
  if (!FReqPolicy.empty()) Fields.push_back(WriteOID(FReqPolicy));
  TBytes Nonce = FTSPInfo->GetNonce();
  // BeginCall generates 8 octets at most, so this concerns a nonce set in another way. The
  // shortened value is stored back because the reply's nonce is compared with the stored one.
  if (Nonce.size() > 8) {
    Nonce.resize(8);
    FTSPInfo->SetNonce(Nonce);
  }
  if (!Nonce.empty()) Fields.push_back(WriteInteger(Nonce));
  Fields.push_back(WriteBoolean(FIncludeCertificates));
  return WriteArraySequence(Fields);
}

int TOmCustomTSPClient::CreateRequestCMS(TByteSpan AHashedData, TBytes& ARequest) {
  ARequest.clear();
  if (!FCertStorage)
    return Fail(ZQ_TSP_ERROR_NO_PARAMETERS, "A signed timestamp request needs a certificate storage");
  TOmMessageSigner Signer;
  Signer.SetCertStorage(FCertStorage);
  Signer.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA1);
  Signer.SetIncludeCertificates(true);
  Signer.SetUseUndefSize(false);
  // Called after the settings above and before signing, so a handler can still change them.
  if (FOnBeforeSign) FOnBeforeSign(Signer);
  TBytes Signed;
  if (const int Code = Signer.Sign(CreateRequestRFC3161(AHashedData), Signed, false))
    return Fail(Code, "The timestamp request cannot be signed (error " + std::to_string(Code) + ")" +
                          (Signer.GetErrorInfo().empty() ? std::string() : ": " + Signer.GetErrorInfo()));
  ARequest = std::move(Signed);
  return 0;
}

int TOmCustomTSPClient::CreateRequest(TByteSpan AHashedData, TBytes& ARequest) {
  if (FRequestFormat == tsfCMS) return CreateRequestCMS(AHashedData, ARequest);
  ARequest = CreateRequestRFC3161(AHashedData);
  return 0;
}

int TOmCustomTSPClient::ProcessReply(TByteSpan AReply, TZQPKIStatus& AServerResult, int& AFailureInfo,
                                     TBytes& AReplyCMS) {
  // Turns exceptions raised while reading a reply into an error code and resets the outputs to a
  // rejection. EOmNonCatchableError is caught first so that it reaches the caller unchanged.
  try {
    return DoProcessReply(AReply, AServerResult, AFailureInfo, AReplyCMS);
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    AServerResult = psRejection;
    AFailureInfo = tfiSystemFailure;
    AReplyCMS.clear();
    return Fail(ZQ_TSP_ERROR_REQUEST_REJECTED, std::string("The server's reply cannot be read: ") + E.what());
  }
}

int TOmCustomTSPClient::DoProcessReply(TByteSpan AReply, TZQPKIStatus& AServerResult, int& AFailureInfo,
                                       TBytes& AReplyCMS) {
  // Provisional values, replaced once the status has been read; an early return for a malformed
  // reply leaves them in place, so only a return of 0 means success.
  AServerResult = psGranted;
  AFailureInfo = 0;
  AReplyCMS.clear();
  const TBytes Reply = DecodeIfBase64(AReply);
  // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
  // PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
  //   failInfo PKIFailureInfo OPTIONAL }
  TOmASN1ConstrainedTag Root;
  try {
    // The parser must consume the whole reply, so octets after the first element make it invalid.
    if (Reply.empty() || Root.LoadFromBufferSingle(Reply.data(), static_cast<int64_t>(Reply.size())) !=
                             static_cast<int64_t>(Reply.size()))
      return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The server's reply is not a TimeStampResp");
  } catch (const EFerrotypeError&) {
    return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The server's reply is not a TimeStampResp");
  }
  const auto* Resp = Seq(Root.GetField(0));
  const auto* Info = Resp ? Seq(Resp->GetField(0)) : nullptr;
  const auto* Status = Info ? Info->GetField(0) : nullptr;
  if (!Info || !Status || Status->GetConstrained() || Status->GetTagId() != ZQ_ASN1_INTEGER ||
      Resp->Count() > 2)
    return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The server's reply is not a TimeStampResp");
  const TBytes StatusValue = static_cast<const TOmASN1SimpleTag*>(Status)->GetContent();
  // One octet up to 0x7F holds the statuses 0 to 127; 0x80 and above would be negative as an
  // INTEGER.
  if (StatusValue.size() != 1 || StatusValue[0] > 0x7F)
    return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The server's reply has a malformed status");
  AServerResult = static_cast<TZQPKIStatus>(StatusValue[0]);
  std::string FreeText;
  uint32_t FailureBits = 0;
  // Both remaining fields are optional, so each is recognised by its type and not by its position.
  for (int I = 1; I < Info->Count(); ++I) {
    const TOmASN1CustomTag* Field = Info->GetField(I);
    if (const auto* Text = Seq(Field)) {
      for (int J = 0; J < Text->Count(); ++J)
        if (!Text->GetField(J)->GetConstrained() && Text->GetField(J)->GetTagId() == ZQ_ASN1_UTF8STRING)
          FreeText += (FreeText.empty() ? "" : " ") +
                      StringOf(static_cast<const TOmASN1SimpleTag*>(Text->GetField(J))->GetContent());
    } else if (!Field->GetConstrained() && Field->GetTagId() == ZQ_ASN1_BITSTRING) {
      // Bit n is the n-th bit from the most significant of the first octet after the count.
      const TBytes Bits = static_cast<const TOmASN1SimpleTag*>(Field)->GetContent();
      // Bits[0] is the count of unused bits, so data starts at Bits[1]. The content 06 00 00 00 40
      // has N = 3 and B = 1 set, which is bit 25. Four octets at most are read, as many as
      // FailureBits can hold.
      for (size_t N = 0; N + 1 < Bits.size() && N < 4; ++N)
        for (unsigned B = 0; B < 8; ++B)
          if (Bits[N + 1] & (0x80u >> B)) FailureBits |= 1u << (N * 8 + B);
    }
  }
  // The lowest set bit is reported alone: with bits 2 and 25 set, AFailureInfo is 2. The error
  // text below is built from the full set.
  for (int Bit = 0; Bit < 32; ++Bit)
    if (FailureBits & (1u << Bit)) {
      AFailureInfo = Bit;
      break;
    }
  // RFC 3161 §2.4.2: a token comes only with granted (0) or grantedWithMods (1).
  if (AServerResult != psGranted && AServerResult != psGrantedWithMods) {
    std::string Text = "The timestamp server rejected the request: " + StatusName(AServerResult);
    if (FailureBits) Text += " (" + FailureInfoText(FailureBits) + ")";
    if (!FreeText.empty()) Text += ": " + FreeText;
    return Fail(ZQ_TSP_ERROR_REQUEST_REJECTED, Text);
  }
  if (Resp->Count() < 2)
    return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The server granted the request but sent no token");
  const TByteSpan Token = TagBytes(*Resp->GetField(1), Reply);
  // AReplyCMS takes its own copy, since Reply ends with this call.
  AReplyCMS.assign(Token.begin(), Token.end());
  FTSPInfo->SetIgnoreBadSignature(FOptions.count(tsoIgnoreBadSignature) != 0);
  const int Code = FTSPInfo->ParseCMS(AReplyCMS, FTSACertificates);
  if (Code != 0) return Code;
  // The signer's certificate is put to the validation step only if certificates were requested and
  // bad signatures are not ignored.
  if (FIncludeCertificates && !FTSPInfo->GetIgnoreBadSignature()) {
    TZQCertificateValidity Validity = cvOk;
    std::string Reason;
    bool DoContinue = true;
    DoCertificateValidate(FTSPInfo->GetSignerCertificate(), FTSPInfo->GetCertificates(), Validity, Reason,
                          DoContinue);
    // Refusal takes both a validity other than cvOk and DoContinue set to false; a handler that
    // leaves DoContinue true lets the token through whatever validity it reports.
    if (Validity != cvOk && !DoContinue)
      return Fail(ZQ_MESSAGE_ERROR_INVALID_SIGNATURE,
                  "The TSA certificate was not accepted" + (Reason.empty() ? std::string() : ": " + Reason));
  }
  return 0;
}

void TOmCustomTSPClient::DoCertificateValidate(const TOmX509Certificate* ACertificate,
                                               const std::vector<const TOmX509Certificate*>& ACertificates,
                                               TZQCertificateValidity& AValidity, std::string& AReason,
                                               bool& ADoContinue) {
  // Without a handler the caller's initial values stand, cvOk and true in DoProcessReply, and the
  // certificate is accepted.
  if (FOnCertificateValidate)
    FOnCertificateValidate(ACertificate, ACertificates, AValidity, AReason, ADoContinue);
}

// Compares the parsed token with what was asked for, so it must run after ParseCMS has filled
// FTSPInfo and before the nonce is replaced by another BeginCall.
int TOmCustomTSPClient::MatchTSPRequirements(TByteSpan AHashedData) {
  TOmClientTSPInfo& Info = *FTSPInfo;
  // Leading zeros are dropped because an INTEGER may carry a padding octet: 00 9A and 9A are the
  // same number. If no nonce was sent, a token that carries a nonzero one is refused.
  if (FOptions.count(tsoIgnoreBadNonce) == 0 &&
      !EqualBytes(TrimLeadingZeros(Info.GetResponseNonce()), TrimLeadingZeros(Info.GetNonce())))
    return Fail(ZQ_TSP_ERROR_WRONG_NONCE, "The timestamp token's nonce differs from the request's");
  if (!ValidateImprint(FHashAlgorithm, AHashedData, Info.GetMessageImprint()))
    return Fail(ZQ_TSP_ERROR_WRONG_IMPRINT, "The timestamp token covers other data than was sent");
  // RFC 3161 §2.4.2: a TSA that does not support the requested policy must reject the request;
  // a token issued under another policy does not answer it.
  if (!FReqPolicy.empty() && !EqualBytes(Info.GetPolicy(), FReqPolicy))
    return Fail(ZQ_TSP_ERROR_WRONG_DATA, "The timestamp token was issued under the policy " +
                                             PolicyText(Info.GetPolicy()) + ", not the requested " +
                                             PolicyText(FReqPolicy));
  if (!FIncludeCertificates && !Info.GetCertificates().empty())
    return Fail(ZQ_TSP_ERROR_UNEXPECTED_CERTIFICATES,
                "The timestamp token carries certificates none were asked for");
  if (FOptions.count(tsoIgnoreBadSignature) == 0 && FMaxClockSkew > 0) {
    const double Now = FClock ? FClock() : NowUTC();
    // The difference in days times 86400 gives seconds, and it counts in both directions. With a
    // limit of 300, a token 0.004 days away is 345.6 seconds off and is refused; a limit of 0
    // turns the check off.
    if (std::fabs(Info.GetTime() - Now) * 86400.0 > FMaxClockSkew)
      return Fail(ZQ_MESSAGE_ERROR_BAD_TIMESTAMP,
                  "The timestamp token's time is too far from the local clock");
  }
  return 0;
}

TOmTimestampHook MakeTimestampHook(TOmCustomTSPClient& AClient) {
  // The hook keeps a reference to the client, which must outlive it.
  return [&AClient](const TOmPKCS7Signer& ASigner, TOmPKCS7Attributes& AUnsigned) -> int {
    // RFC 3161 appendix A: the token is over the signature field's value.
    const TBytes& Signature = ASigner.GetEncryptedDigest();
    // Hashed with the client's own algorithm, because Timestamp refuses a digest whose length does
    // not fit it.
    const TBytes Digest =
        TOmHashFunction::Hash(AClient.GetHashAlgorithm(), Signature.data(), Signature.size());
    TZQPKIStatus Status = psRejection;
    int FailureInfo = 0;
    TBytes Token;
    int Code = 0;
    try {
      Code = AClient.Timestamp(Digest, Status, FailureInfo, Token);
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      // Transport failures: keep what the client learnt about them in the message.
      const std::string& Detail = AClient.GetErrorText();
      throw EFerrotypeError(E.GetErrorCode(), std::string("Timestamp server: ") + E.what() +
                                                  (Detail.empty() ? std::string() : " (" + Detail + ")"));
    }
    // Codes become exceptions here, so the hook either returns 0 with the token added or throws.
    if (Code != 0)
      throw EFerrotypeError(Code, "Timestamping failed: " + AClient.GetErrorText() + " (error code is " +
                                      std::to_string(Code) + ")");
    // The token is made over the finished signature, so it can only go among the attributes which
    // that signature does not cover.
    AUnsigned.Add(TimeStampTokenAttributeOID(), {Token});
    return 0;
  };
}

} // namespace zq
