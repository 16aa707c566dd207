#pragma once

// PEM decoding: RFC 7468 encapsulation, with the legacy RFC 1421 encryption headers
// ("Proc-Type: 4,ENCRYPTED", "DEK-Info: cipher,IV") that OpenSSL still writes for traditional keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmPEMError, EFerrotypeError);

constexpr int ERROR_FACILITY_PEM = 0x1D00;
constexpr int PEM_DECODE_RESULT_OK = 0;
constexpr int PEM_DECODE_RESULT_INVALID_FORMAT = ERROR_FACILITY_PEM + 1;
constexpr int PEM_DECODE_RESULT_INVALID_PASSPHRASE = ERROR_FACILITY_PEM + 2;
constexpr int PEM_DECODE_RESULT_NOT_ENOUGH_SPACE = ERROR_FACILITY_PEM + 3;
constexpr int PEM_DECODE_RESULT_UNKNOWN_CIPHER = ERROR_FACILITY_PEM + 4;

// Raises EOmPEMError with the code's message.
[[noreturn]] void RaisePEMError(int ACode);

namespace pem {

// Decodes the first PEM block of AInput: its label into AHeader, its octets into AOut. An
// encrypted block is decrypted with APassPhrase, tried as its UTF-8 octets first and then as the
// low 8 bits of each character; a form is taken only when the padding is right and the result is
// one whole DER element. Returns a PEM_DECODE_RESULT_* code.
int Decode(TByteSpan AInput, TSecureBytes& AOut, std::string& AHeader, std::string_view APassPhrase);

// The first block labelled ALabel ("-----BEGIN ALabel-----" to its end line), anywhere in
// AInput (text before it, such as OpenSSL's "Bag Attributes", is allowed). Empty when absent.
TByteSpan FindBlock(TByteSpan AInput, std::string_view ALabel);
// Every block labelled ALabel, in file order.
std::vector<TByteSpan> FindBlocks(TByteSpan AInput, std::string_view ALabel);

bool IsBase64Sequence(TByteSpan AInput);
bool IsBase64UnicodeSequence(TByteSpan AInput);
bool IsPEMSequence(TByteSpan AInput);

// RFC 4648 Base64 into wiped memory; CR, LF, spaces and tabs are skipped. False on bad input.
bool Base64DecodeSecure(std::string_view AText, TSecureBytes& AOut);

} // namespace pem

} // namespace zq
