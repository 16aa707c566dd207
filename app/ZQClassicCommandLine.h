#pragma once

// The classic command line of `quillet`, without any user interface:
//
//   quillet [PATH.pdf | PATH/TEMP] [-I FILE] [-D FILE] [-R REASON] [-KA ALIAS] [KST VALUE] [-V]
//
// Arguments are examined at positions 0 to N-1, position 0 being the program's own path, so the
// last argument only ever acts as the value of the option before it (callers rely on this).
// Keywords compare case-insensitively; paths are used exactly as given. Fewer than two arguments
// open the dialog; "-V" opens it pre-filled; otherwise the signing run goes ahead unattended and
// reports on standard output.

#include <string>
#include <vector>

#include "app/ZQSigningRun.h"

namespace zq::app {

inline constexpr const char* kMsgNoSource = "No ingreso el nombre de archivo a firmar";
inline constexpr const char* kMsgNoCertificates =
    "No se encontraron certificados disponibles,\rpor favor retire la tarjeta e insertela nuevamente";
inline constexpr const char* kMsgNoAlias = "No se encontro el alias";

// What the argument scan found.
struct TClassicArguments {
  std::string Source;
  std::string Dest;
  // Reasons given with -R, in order; the last is the selected one.
  std::vector<std::string> Reasons;
  // The certificate list entry chosen by -KA; -1 when none.
  int SelectedCertificate = -1;
  // The alias in upper case (printed after an unattended success).
  std::string Alias;
  bool AliasFound = true;
  bool ShowDialog = false;
  // The TEMP input that was moved to TEMP.pdf, to be moved back at the end ("" when none).
  std::string Renamed;
  // A TEMP input that could not be moved: the run must not go ahead.
  std::string RenameFailure;
};

// The scan over AArgs (AArgs[0] is the program's path). ACertificateEntries are the list entries
// of the user's store ("Subject: CN, Issuer: CN"). A TEMP input is moved to TEMP.pdf here, without
// replacing an existing file.
TClassicArguments ScanClassicArguments(const std::vector<std::string>& AArgs,
                                       const std::vector<std::string>& ACertificateEntries);

// The front end's side of a classic run.
class IClassicFrontEnd : public ISigningReporter {
public:
  // Shows the dialog pre-filled (or empty); returns the run's outcome when the user signed from
  // it, EndedEarly when it was closed without signing.
  virtual TRunOutcome ShowDialog(const TClassicArguments& AArgs, bool APreFilled) = 0;
};

// The whole classic program after start-up: scan, checks, dialog or direct run, and the move
// back of a TEMP input on every path. Returns the process's exit status: 0 only when a document
// was signed.
int RunClassic(const std::vector<std::string>& AArgs, const std::vector<std::string>& ACertificateEntries,
               TSigningRun& ARun, IClassicFrontEnd& AFrontEnd);

} // namespace zq::app
