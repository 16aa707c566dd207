#pragma once

// quillet-cli cert: describes certificates. PrintCertificates is shared by every command that
// lists certificates (one file, or the certificates of a key store with their private keys).

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pki/ZQX509.h"

namespace zq::cli {

using TCertificates = std::vector<std::unique_ptr<TOmX509Certificate>>;

// A file's whole content as a password, less one trailing line end.
TSecureString ReadPasswordFile(const std::string& AFileName);

// Every certificate of a PKCS#12 or PEM file (the one the file's key belongs to carries it), or
// the one certificate of a DER, Base64 or PEM-armoured file. Without a password, a protected
// file raises an error that says how to give one.
TCertificates LoadCertificateFile(const std::string& AFileName, const TSecureString* APassword);

// Lists the certificates as text or as JSON ({"certificates": [...]}); each entry says whether
// the certificate carries a private key.
void PrintCertificates(std::ostream& AOut, const std::vector<const TOmX509Certificate*>& ACertificates,
                       bool AJson);

// `cert FILE [--password-file F] [--json]`: a DER, Base64 or PEM-armoured certificate, or the
// certificates of a PKCS#12 or PEM file with the one that has the private key marked (never the
// key itself). F's content is the password, less one trailing line end. Usage errors are written to
// AErr and answer 2; load errors are raised (EFerrotypeError).
int CmdCert(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

} // namespace zq::cli
