#pragma once

// quillet-cli sign and verify: signing a PDF with a PKCS#12 or PEM file, and checking the
// integrity of every signature of a PDF (not the trust in its signer).

#include <iostream>
#include <string>
#include <vector>

namespace zq::cli {

// `sign IN OUT --cert FILE [options]`: exit 0 on success, 1 on failure, 2 on a usage error. OUT
// is written completely or not at all, and never when it names the same file as IN.
int CmdSign(const std::vector<std::string>& AArgs, std::istream& AIn, std::ostream& AOut, std::ostream& AErr);

// `fields FILE [--json]`: the signature fields in the form's order, signed or empty, with page
// and rectangle; for signed ones the signer and the subfilter.
int CmdFields(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

// `verify FILE [--json]`: exit 0 only when the file has signatures and every one is valid.
int CmdVerify(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

} // namespace zq::cli
