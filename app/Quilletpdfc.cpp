// quillet: the signing dialog and the classic command line. With a display the dialog and the
// message boxes are Qt windows; without one (neither DISPLAY nor WAYLAND_DISPLAY) no window is
// ever opened: every message becomes a line on standard output, and a token that needs a PIN
// fails at once instead of waiting. The exit status is 0 only when a document was signed.
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPalette>
#include <QStyleFactory>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/CliStore.h"
#include "app/MainForm.h"
#include "app/ZQTimestampSetup.h"
#include "app/ZQWidgetFont.h"
#include "app/ZQClassicCommandLine.h"
#include "common/ZQEncoding.h"
#include "platform/ZQNSS.h"

using namespace zq;
using namespace zq::app;

namespace {

// Start-up runs in a fixed order: copy the arguments, answer a lone help request, read the store's
// certificate entries, build the signing run with its hooks, then hand everything to RunClassic. A
// display check picks the front end that RunClassic reports through, either plain output lines or
// Qt windows. The run and the Qt front end hold pointers or references to the store, the entries
// and the timestamp set-up, so main declares those first and they are destroyed last.
const char* const kUsage =
    "Usage: quillet                     the signing dialog\n"
    "       quillet ARGUMENTS...        the classic command line:\n"
    "\n"
    "  PATH.pdf      a path with a directory part ending in .pdf (any case): the source\n"
    "  PATH/TEMP     a file named TEMP (any case): moved to PATH/TEMP.pdf for the run, signed,\n"
    "                and moved back afterwards, whatever the outcome\n"
    "  -I FILE       the source      -D FILE   the destination (default: the source less its\n"
    "                                          last four characters plus _signed.pdf)\n"
    "  -R TEXT       the reason      -KA TEXT  the first certificate of the user's store whose\n"
    "                                          entry \"Subject: CN, Issuer: CN\" contains TEXT\n"
    "  -V            show the dialog pre-filled instead of signing\n"
    "  KST VALUE     accepted and ignored\n"
    "\n"
    "Keywords are case-insensitive. Arguments are examined at positions 0 to N-1 (0 being the\n"
    "program), so the last argument only ever acts as the value of the option before it; with\n"
    "fewer than two arguments the dialog opens. Unattended runs sign with a certificate of the\n"
    "user's NSS database (sql:$HOME/.pki/nssdb), invisibly, with SHA-256, and print\n"
    "\"Finished: Signature succesfully\" and the alias line, or one of the messages\n"
    "\"Fallo o cancelo el proceso de firmado\", \"Failed to save temporary file\",\n"
    "\"Failed to create a temporary file\", \"Cannot sign the encrypted document\",\n"
    "\"No ingreso el nombre de archivo a firmar\", \"No se encontro el alias\" or the empty-store\n"
    "message. Exit status: 0 when a document was signed, 1 otherwise.\n";

// Only the environment is read and no connection is tried. A variable that is set but empty counts
// as absent, so DISPLAY="" alone gives the headless front end.
bool HasDisplay() {
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* Value = std::getenv(Name); Value && *Value) return true;
  return false;
}

// No display: boxes become lines, and the dialog cannot be shown.
class THeadlessFrontEnd : public IClassicFrontEnd {
public:
  void ErrorBox(const std::string& AText) override { OutputLine(AText); }
  void InformationBox(const std::string& AText) override { OutputLine(AText); }
  void OutputLine(const std::string& AText) override { std::cout << AText << std::endl; }
  // Reached with fewer than two arguments or with -V. EndedEarly makes RunClassic return 1.
  TRunOutcome ShowDialog(const TClassicArguments&, bool) override {
    OutputLine("The dialog needs a display (DISPLAY or WAYLAND_DISPLAY)");
    return TRunOutcome::EndedEarly;
  }
};

// Both references must outlive this object, since nothing is copied.
class TQtFrontEnd : public IClassicFrontEnd {
public:
  TQtFrontEnd(const std::vector<std::string>& AEntries, TSigningRun& ARun) : FEntries(AEntries), FRun(ARun) {}
  void ErrorBox(const std::string& AText) override {
    QMessageBox::critical(nullptr, "Quillet", QString::fromStdString(AText));
  }
  void InformationBox(const std::string& AText) override {
    QMessageBox::information(nullptr, "Quillet", QString::fromStdString(AText));
  }
  // Stays on standard output even with a display: RunClassic executes a direct run with
  // AVisualizar false, so the success, alias and failure lines come here, while errors found
  // before signing go to ErrorBox.
  void OutputLine(const std::string& AText) override { std::cout << AText << std::endl; }
  TRunOutcome ShowDialog(const TClassicArguments& AArgs, bool APreFilled) override {
    TfrmMain Form(FEntries, FRun);
    if (APreFilled) {
      // Without a -KA match the index is -1, and entry 0 is preselected, the same fallback an
      // unattended run uses.
      Form.PreFill(AArgs.Source, AArgs.Dest, AArgs.Reasons,
                   AArgs.SelectedCertificate < 0 ? 0 : AArgs.SelectedCertificate);
      Form.SetAlias(AArgs.Alias);
    }
    // Blocks until the dialog closes. The outcome is that of the last run, or EndedEarly if OK
    // never started one.
    Form.exec();
    return Form.GetOutcome();
  }

private:
  const std::vector<std::string>& FEntries;
  TSigningRun& FRun;
};

// A dark palette in place of the original's dark theme.
void ApplyDarkTheme(QApplication& AApp) {
  // Fusion draws its controls from the palette, whereas native styles may ignore parts of it.
  AApp.setStyle(QStyleFactory::create("Fusion"));
  QPalette P;
  const QColor Base(0x2b, 0x2f, 0x33), Window(0x37, 0x3c, 0x41), Text(0xe6, 0xe6, 0xe6);
  P.setColor(QPalette::Window, Window);
  P.setColor(QPalette::WindowText, Text);
  P.setColor(QPalette::Base, Base);
  P.setColor(QPalette::AlternateBase, Window);
  P.setColor(QPalette::Text, Text);
  P.setColor(QPalette::Button, Window);
  P.setColor(QPalette::ButtonText, Text);
  P.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xb8));
  P.setColor(QPalette::HighlightedText, Qt::white);
  P.setColor(QPalette::ToolTipBase, Base);
  P.setColor(QPalette::ToolTipText, Text);
  // The calls above name no colour group and so set every group, Disabled included. These three
  // must come after them or the grey would be overwritten.
  P.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  P.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  P.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  AApp.setPalette(P);
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv, argv + argc);
  // Help is answered only when it is the sole argument, before the store is opened.
  if (Args.size() == 2 && (Args[1] == "--help" || Args[1] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  // The user's store; a database that cannot be opened lists nothing, as an empty one.
  std::unique_ptr<cli::TSystemStoreSession> Store;
  // -KA is matched against these strings, and the position of the match is later used as
  // StoreIndex.
  std::vector<std::string> Entries;
  try {
    Store = std::make_unique<cli::TSystemStoreSession>(std::string());
    TOmWinCertStorage& Personal = Store->GetStorage();
    for (int I = 0; I < Personal.GetCount(); ++I)
      if (const TOmX509Certificate* Cert = Personal.GetCertificate(I))
        Entries.push_back(cli::CertificateListEntry(*Cert));
  } catch (const EFerrotypeError& E) {
    // Goes to standard error, which keeps it out of the result lines that callers parse from
    // standard output.
    std::cerr << "quillet: the certificate store cannot be read: " << EscapeControlChars(E.what()) << "\n";
    // The program carries on with a null store: the dialog can still sign with a certificate file.
    Store.reset();
  }
  // The timestamp clients live as long as the run that uses them.
  TOmTimestampSetup Timestamps;
  TSigningHooks Hooks;
  Hooks.SetupWidgetFont = [](TOmPDFSignature& ASignature, const std::string& AFont) {
    SetupWidgetFont(ASignature, AFont);
  };
  // Captured by reference, so Timestamps has to be declared before Run.
  Hooks.SetupTimestamp = [&Timestamps](TOmPDFPublicKeySecurityHandler& AHandler,
                                       const TOmTimestampOptions& AOptions) {
    Timestamps.Configure(AHandler, AOptions);
  };
  TSigningRun Run(Store ? &Store->GetStorage() : nullptr, Hooks);
  int Status = 1;
  // No QApplication is created on this branch, because constructing one without a reachable
  // display normally aborts the process.
  if (!HasDisplay()) {
    THeadlessFrontEnd FrontEnd;
    Status = RunClassic(Args, Entries, Run, FrontEnd);
  } else {
    // QApplication may remove the options it recognises from argv. Args was copied earlier, so the
    // position-based scan still sees the full command line.
    QApplication App(argc, argv);
    ApplyDarkTheme(App);
    if (Store)
      Store->GetStore().SetPinPrompt([](const std::string& AToken, TSecureBytes& APin) {
        bool Ok = false;
        const QString Pin = QInputDialog::getText(
            nullptr, "Quillet",
            QString("PIN for %1:").arg(QString::fromStdString(EscapeControlChars(AToken))),
            QLineEdit::Password, QString(), &Ok);
        // Ok tells Cancel from an empty entry: Cancel returns false, while OK on an empty field
        // returns true with a zero-length PIN.
        if (!Ok) return false;
        // The PIN is passed on as UTF-8 bytes, so a character outside ASCII takes more than one:
        // "é" becomes C3 A9.
        const QByteArray Bytes = Pin.toUtf8();
        APin.assign(Bytes.begin(), Bytes.end());
        return true;
      });
    // Declared after App, so it is destroyed while the application object still exists.
    TQtFrontEnd FrontEnd(Entries, Run);
    Status = RunClassic(Args, Entries, Run, FrontEnd);
  }
  return Status;
}
