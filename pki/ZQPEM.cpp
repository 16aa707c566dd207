/*
 * Turns PEM text into octets. Decode locates the first block, passes a plain body to the Base64
 * decoder and a body opening with "Proc-Type" to DecryptBody, which takes cipher and IV from the
 * header and tries each octet form of the pass phrase. Bad input is reported as a
 * PEM_DECODE_RESULT_* code, which RaisePEMError can turn into an exception. FindBlock and
 * FindBlocks return views into the caller's buffer, so it must outlive them. No state is kept
 * between calls.
 */
#include "pki/ZQPEM.h"

#include <algorithm>

#include "crypto/ZQConstants.h"
#include "crypto/ZQKeyDerivation.h"
#include "crypto/ZQSymCrypto.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

void RaisePEMError(int ACode) {
  switch (ACode) {
  case PEM_DECODE_RESULT_INVALID_FORMAT:
    throw EOmPEMError(ACode, "Invalid file format (possibly not a PEM?)");
  case PEM_DECODE_RESULT_INVALID_PASSPHRASE:
    throw EOmPEMError(ACode, "Incorrect password");
  case PEM_DECODE_RESULT_NOT_ENOUGH_SPACE:
    throw EOmPEMError(ACode, "Not enough buffer space");
  case PEM_DECODE_RESULT_UNKNOWN_CIPHER:
    throw EOmPEMError(ACode, "Unsupported data encryption method");
  // PEM_DECODE_RESULT_OK also lands here and throws, so callers must test for success before
  // calling.
  default:
    throw EOmPEMError(ACode, "PEM error", EFerrotypeError::AppendCode{});
  }
}

namespace pem {

namespace {

constexpr std::string_view CBegin = "-----BEGIN ";
constexpr std::string_view CEnd = "-----END ";
constexpr std::string_view CDashes = "-----";

std::string_view AsText(TByteSpan ABytes) noexcept {
  return {reinterpret_cast<const char*>(ABytes.data()), ABytes.size()};
}

// The ranges follow one another: 'A' gives 0, 'a' 26, '0' 52. '=' and line breaks give -1, so the
// caller has to deal with them before asking.
int Base64Value(char AChar) noexcept {
  if (AChar >= 'A' && AChar <= 'Z') return AChar - 'A';
  if (AChar >= 'a' && AChar <= 'z') return AChar - 'a' + 26;
  if (AChar >= '0' && AChar <= '9') return AChar - '0' + 52;
  if (AChar == '+') return 62;
  if (AChar == '/') return 63;
  return -1;
}

bool IsSpace(char AChar) noexcept { return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n'; }

struct TCipherName {
  // Compared exactly, case included, with the cipher name in DEK-Info.
  std::string_view Name;
  int32_t Algorithm;
  // Tells the modes apart where two names share one algorithm constant, as the two DES-EDE3
  // entries do.
  bool CFB;
};

constexpr TCipherName CCiphers[] = {
    {"DES-CBC", ZQ_ALGORITHM_CNT_DES, false},        {"DES-EDE3-CBC", ZQ_ALGORITHM_CNT_3DES, false},
    {"DES-EDE3-CFB", ZQ_ALGORITHM_CNT_3DES, true},   {"AES-128-CBC", ZQ_ALGORITHM_CNT_AES128, false},
    {"AES-192-CBC", ZQ_ALGORITHM_CNT_AES192, false}, {"AES-256-CBC", ZQ_ALGORITHM_CNT_AES256, false},
};

std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsSpace(AText.back())) AText.remove_suffix(1);
  return AText;
}

// True when AData is exactly one DER element: what every PEM payload here is, and what a wrong
// pass phrase that happens to leave a valid padding does not produce.
bool IsOneDERElement(const TSecureBytes& AData) {
  try {
    pkiinternal::ReadSingle({AData.data(), AData.size()});
    return true;
  } catch (const pkiinternal::EOmDERFormatError&) {
    // Only a format error means "no"; other exceptions pass through to the caller.
    return false;
  }
}

// Writes AOut only on success, once a candidate plaintext has passed every test.
int DecryptBody(std::string_view AHeaders, std::string_view ABody, TSecureBytes& AOut,
                std::string_view APassPhrase) {
  const size_t InfoPos = AHeaders.find("DEK-Info:");
  if (InfoPos == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  std::string_view Info = AHeaders.substr(InfoPos + 9);
  // When DEK-Info is the last header line, find returns npos and min keeps the whole remainder.
  // With CRLF line ends a '\r' stays at the end, which Trim removes from the IV text below.
  Info = Info.substr(0, std::min(Info.find('\n'), Info.size()));
  const size_t Comma = Info.find(',');
  if (Comma == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  const std::string_view Name = Trim(Info.substr(0, Comma));
  const TCipherName* Cipher = nullptr;
  for (const TCipherName& Candidate : CCiphers)
    if (Candidate.Name == Name) Cipher = &Candidate;
  if (!Cipher) return PEM_DECODE_RESULT_UNKNOWN_CIPHER;

  // The IV is validated before any of it serves as the key derivation's salt.
  TBytes IV;
  try {
    IV = HexDecode(Trim(Info.substr(Comma + 1)));
  } catch (const EFerrotypeError&) {
    return PEM_DECODE_RESULT_INVALID_FORMAT;
  }
  // Every cipher but DES and 3DES counts as having 16-octet blocks, so a table entry with another
  // block size needs a change here too.
  const size_t BlockSize =
      Cipher->Algorithm == ZQ_ALGORITHM_CNT_3DES || Cipher->Algorithm == ZQ_ALGORITHM_CNT_DES ? 8 : 16;
  if (IV.size() != BlockSize) return PEM_DECODE_RESULT_INVALID_FORMAT;

  TSecureBytes Encrypted;
  if (!Base64DecodeSecure(ABody, Encrypted)) return PEM_DECODE_RESULT_INVALID_FORMAT;
  // CBC ciphertext is whole blocks, at least one for the padding; CFB takes any length.
  if (!Cipher->CFB && (Encrypted.empty() || Encrypted.size() % BlockSize != 0))
    return PEM_DECODE_RESULT_INVALID_FORMAT;

  // The IV's first 8 octets are the salt, so AES uses half of its 16. The size check above
  // guarantees that they exist.
  const TByteSpan Salt(IV.data(), 8);
  for (const TSecureBytes& Password : pkiinternal::PasswordOctetForms(APassPhrase)) {
    const TSecureBytes Key =
        PEMDeriveKey({Password.data(), Password.size()}, Salt, GetCipherKeySize(Cipher->Algorithm));
    const auto Engine = CreateBlockCipher(Cipher->Algorithm, {Key.data(), Key.size()});
    try {
      TSecureBytes Plain = Cipher->CFB ? CFBDecrypt(*Engine, IV, {Encrypted.data(), Encrypted.size()})
                                       : CBCDecryptPadded(*Engine, IV, {Encrypted.data(), Encrypted.size()});
      // CFB has no padding that could expose a wrong key, so for it this is the only test of the
      // pass phrase. A failure here or a padding error moves on to the next form.
      if (!IsOneDERElement(Plain)) continue;
      AOut = std::move(Plain);
      return PEM_DECODE_RESULT_OK;
    } catch (const EOmSymmetricPaddingError&) {
    }
  }
  return PEM_DECODE_RESULT_INVALID_PASSPHRASE;
}

} // namespace

bool Base64DecodeSecure(std::string_view AText, TSecureBytes& AOut) { return Base64DecodeInto(AText, AOut); }

TByteSpan FindBlock(TByteSpan AInput, std::string_view ALabel) {
  const std::string_view Text = AsText(AInput);
  const std::string Begin = std::string(CBegin) + std::string(ALabel) + std::string(CDashes);
  const std::string End = std::string(CEnd) + std::string(ALabel) + std::string(CDashes);
  for (size_t Start = Text.find(Begin); Start != std::string_view::npos;
       Start = Text.find(Begin, Start + 1)) {
    const size_t Stop = Text.find(End, Start + Begin.size());
    if (Stop == std::string_view::npos) return {};
    // The view includes both marker lines. With Start 10, Stop 100 and a 15-character end line it
    // covers 105 octets from offset 10.
    return AInput.subspan(Start, Stop + End.size() - Start);
  }
  return {};
}

std::vector<TByteSpan> FindBlocks(TByteSpan AInput, std::string_view ALabel) {
  std::vector<TByteSpan> Blocks;
  for (TByteSpan Rest = AInput;;) {
    const TByteSpan Block = FindBlock(Rest, ALabel);
    if (Block.empty()) return Blocks;
    Blocks.push_back(Block);
    // Continues just past the block found: one at offset 20 with 80 octets moves Rest on by 100. A
    // block is never empty here, so Rest shrinks each time and the loop ends.
    Rest = Rest.subspan(static_cast<size_t>(Block.data() + Block.size() - Rest.data()));
  }
}

int Decode(TByteSpan AInput, TSecureBytes& AOut, std::string& AHeader, std::string_view APassPhrase) {
  AOut.clear();
  AHeader.clear();
  const std::string_view Text = AsText(AInput);
  const size_t Begin = Text.find(CBegin);
  if (Begin == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  const size_t LabelStart = Begin + CBegin.size();
  const size_t LabelEnd = Text.find(CDashes, LabelStart);
  if (LabelEnd == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  const std::string_view Label = Text.substr(LabelStart, LabelEnd - LabelStart);
  // The closing dashes must be on the BEGIN line itself; otherwise the search ran on into later
  // text.
  if (Label.find('\n') != std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  size_t BodyStart = LabelEnd + CDashes.size();
  while (BodyStart < Text.size() && IsSpace(Text[BodyStart])) ++BodyStart;
  // The body runs to the end line: a line break followed by "-----END ".
  size_t BodyEnd = BodyStart;
  while (true) {
    BodyEnd = Text.find(CEnd, BodyEnd);
    if (BodyEnd == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
    // Equality with BodyStart admits an empty body, whose preceding line break was already
    // skipped; it is then refused for yielding no octets.
    if (BodyEnd == BodyStart || Text[BodyEnd - 1] == '\n' || Text[BodyEnd - 1] == '\r') break;
    ++BodyEnd;
  }
  std::string_view Body = Text.substr(BodyStart, BodyEnd - BodyStart);
  // Set before decoding, so the caller still learns the label when the pass phrase is wrong.
  AHeader.assign(Label);

  if (Body.substr(0, 9) != "Proc-Type") {
    if (!Base64DecodeSecure(Body, AOut) || AOut.empty()) {
      AOut.clear();
      return PEM_DECODE_RESULT_INVALID_FORMAT;
    }
    return PEM_DECODE_RESULT_OK;
  }
  // RFC 1421 §4.6: the encapsulated header ends at the first empty line.
  size_t HeaderEnd = std::string_view::npos, Skip = 0;
  for (std::string_view Separator : {"\r\r\n\r\r\n", "\n\n", "\r\n\r\n"}) {
    HeaderEnd = Body.find(Separator);
    if (HeaderEnd != std::string_view::npos) {
      // The separators are 6, 2 and 4 characters long, so the matched length is kept to find where
      // the Base64 starts.
      Skip = Separator.size();
      break;
    }
  }
  if (HeaderEnd == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  const std::string_view Headers = Body.substr(0, HeaderEnd);
  if (Headers.find("ENCRYPTED") == std::string_view::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  return DecryptBody(Headers, Body.substr(HeaderEnd + Skip), AOut, APassPhrase);
}

// Accepts alphabet characters and line breaks, then at most two '=', then only CR, LF or zero
// octets. "QQ==" followed by CRLF passes; "QQ=Q" and "Q===" do not. Spaces and tabs are refused,
// though the decoder skips them, and the length is not checked.
bool IsBase64Sequence(TByteSpan AInput) {
  size_t Pads = 0;
  for (size_t I = 0; I < AInput.size(); ++I) {
    const char Char = static_cast<char>(AInput[I]);
    if (Pads > 0) {
      if (Char == '=' && Pads < 2) {
        ++Pads;
        continue;
      }
      if (Char != '\r' && Char != '\n' && Char != 0) return false;
      continue;
    }
    if (Char == '=') {
      Pads = 1;
      continue;
    }
    if (Char != '\r' && Char != '\n' && Base64Value(Char) < 0) return false;
  }
  return !AInput.empty();
}

// Expects two octets per character, low one first, as in UTF-16LE: 'A' is 41 00. A leading byte
// order mark FF FE fails because its second octet is not zero.
bool IsBase64UnicodeSequence(TByteSpan AInput) {
  if (AInput.size() % 2 != 0) return false;
  TBytes Low;
  for (size_t I = 0; I < AInput.size(); I += 2) {
    if (AInput[I + 1] != 0) return false;
    Low.push_back(AInput[I]);
  }
  return IsBase64Sequence(Low);
}

bool IsPEMSequence(TByteSpan AInput) {
  // 11 is the length of "-----BEGIN ". The marker must come first here, whereas Decode also finds
  // it after other text.
  return AInput.size() >= 11 && AsText(AInput).substr(0, CBegin.size()) == CBegin;
}

} // namespace pem

} // namespace zq
