#pragma once

// quillet-cli cert: describes certificates. PrintCertificates is shared by every command that
// lists certificates (one file, or the certificates of a key store with their private keys).

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pki/ZQX509.h"

namespace zq::cli {

// Further (name, value) lines a listing puts before a certificate's own description.
using TCertFields = std::vector<std::pair<std::string, std::string>>;

using TCertificates = std::vector<std::unique_ptr<TOmX509Certificate>>;

// A password or PIN file: its whole content, less one trailing line end.
TSecureString ReadPasswordFile(const std::string& AFileName);

// Every certificate of a PKCS#12 or PEM file (the one the file's key belongs to carries it), or
// the one certificate of a DER, Base64 or PEM-armoured file. Without a password, a protected
// file raises an error that says how to give one.
TCertificates LoadCertificateFile(const std::string& AFileName, const TSecureString* APassword);

// Lists the certificates as text or as JSON ({"certificates": [...]}); each entry says whether
// the certificate carries a private key. AFields, when given, holds one set of further fields per
// certificate.
void PrintCertificates(std::ostream& AOut, const std::vector<const TOmX509Certificate*>& ACertificates,
                       bool AJson, const std::vector<TCertFields>* AFields = nullptr);

// `cert FILE [--password-file F] [--json]`: a DER, Base64 or PEM-armoured certificate, or the
// certificates of a PKCS#12 or PEM file with the one that has the private key marked (never the
// key itself). F's content is the password, less one trailing line end. Usage errors are written to
// AErr and answer 2; load errors are raised (EFerrotypeError).
int CmdCert(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

} // namespace zq::cli
