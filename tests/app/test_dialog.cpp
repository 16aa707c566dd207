// The signing dialog driven offscreen: its controls and list items, a run from a PKCS#12 file
// that pdfsig accepts, message boxes with the run's texts, Cancel without a working file.
#include <gtest/gtest.h>

#include "tests/support/ZQTestShell.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/MainForm.h"
#include "app/ZQTimestampSetup.h"
#include "app/ZQWidgetFont.h"
#include "tests/net/loopback_tsa.h"

using namespace zq::app;
namespace fs = std::filesystem;

// fontconfig, which Qt loads, keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Only the output is returned, so callers judge a command by its text and not by its exit status.
std::string Shell(const std::string& ACommand) { return zq::test::Shell(ACommand).Out; }

// The application, the folder and the settings file in it are shared by the whole suite, so a
// choice stored by one test is seen by the next. Tests therefore use their own output names. The
// recorded boxes and the timer belong to a single test.
class Dialog : public ::testing::Test {
protected:
  // The environment is set before the QApplication is made, because Qt picks its platform plugin
  // in that constructor; without "offscreen" the suite would need a display.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FDir = fs::temp_directory_path() / ("quillet_dialog_" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir + "/tmp");
    fs::create_directories(FDir + "/config");
    // Remembered choices go to a private place.
    ::setenv("XDG_CONFIG_HOME", (FDir + "/config").c_str(), 1);
    ::setenv("TMPDIR", (FDir + "/tmp").c_str(), 1);
    // Makes a self-signed certificate and packs it with its key under the password "secret". A
    // failure only clears FHaveKey, so the tests that need no key still run. c.pem stays behind
    // for the test that converts it to DER.
    FHaveKey = std::system(("cd " + FDir +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30"
                            " -subj '/CN=Dialog Signer' >/dev/null 2>&1 && openssl pkcs12 -export -in c.pem"
                            " -inkey k.pem -out signer.p12 -passout pass:secret")
                               .c_str()) == 0;
    // QApplication keeps references to argc and argv for as long as it lives, so they must be
    // static and not locals of this function.
    static int Argc = 1;
    static char Name[] = "test_app_dialog";
    static char* Argv[] = {Name, nullptr};
    FApp = new QApplication(Argc, Argv);
  }
  static void TearDownTestSuite() {
    delete FApp;
    FApp = nullptr;
    fs::remove_all(FDir);
  }

  // Closes every message box as it appears and records its text.
  void WatchBoxes() {
    // Call this before the click that starts a run: the box blocks inside that click, and only a
    // timer already running can close it. A second call in the same test clears the record and
    // keeps the timer.
    FBoxes.clear();
    if (FTimer) return;
    FTimer = new QTimer(FApp);
    // The timer fires in the event loop of the modal box itself. Another modal window, such as the
    // progress dialog, fails the cast and is left alone.
    QObject::connect(FTimer, &QTimer::timeout, [this] {
      if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        FBoxes.push_back(Box->text().toStdString());
        Box->accept();
      }
    });
    FTimer->start(20);
  }
  // The timer's parent is the application, which outlives the test, while its callback holds this
  // fixture; it must be gone before the fixture is. Deleting null is fine when no box was watched.
  void TearDown() override { delete FTimer; }
  // No working file ("qlt…") is left in the temporary folder.
  static bool NoWorkingFiles() {
    for (const auto& Entry : fs::directory_iterator(FDir + "/tmp"))
      if (Entry.path().filename().string().rfind("qlt", 0) == 0) return false;
    return true;
  }

  static inline std::string FDir;
  static inline bool FHaveKey = false;
  static inline QApplication* FApp = nullptr;
  std::vector<std::string> FBoxes;
  QTimer* FTimer = nullptr;
};

} // namespace

TEST_F(Dialog, ControlsAndListItems) {
  TSigningRun Run(nullptr);
  TfrmMain Form({"Subject: Alice, Issuer: CA", "Subject: Bob, Issuer: Bob"}, Run);
  EXPECT_EQ(Form.windowTitle(), "Quillet");
  EXPECT_EQ(Form.gbSigProps->title(), "Signature properties");
  EXPECT_EQ(Form.cbSignatureType->count(), 3);
  EXPECT_EQ(Form.cbSignatureType->currentText(), "Invisible document signature");
  EXPECT_EQ(Form.cbFont->count(), 17);
  EXPECT_EQ(Form.cbFont->itemText(16), "Free Serif, Unicode");
  EXPECT_EQ(Form.cbReason->currentText(), "<none>");
  EXPECT_EQ(Form.cbReason->count(), 5);
  EXPECT_EQ(Form.editTimestampServer->text(), "http://");
  EXPECT_EQ(Form.comboCertificate->count(), 2);
  EXPECT_EQ(Form.comboCertificate->itemText(1), "Subject: Bob, Issuer: Bob");
  // Nothing is selected although two certificates are listed, so the user has to choose one.
  EXPECT_EQ(Form.comboCertificate->currentIndex(), -1);
  EXPECT_TRUE(Form.rbWindowsCert->isEnabled());
  EXPECT_EQ(Form.editCertPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Form.cbHash->currentText(), "SHA-256");
  const TSigningSettings S = Form.Settings();
  EXPECT_EQ(S.HashAlgorithm, zq::ZQ_ALGORITHM_DGST_SHA256);
  // The placeholder text comes out of Settings unchanged; turning it into "no reason" is not the
  // form's work.
  EXPECT_EQ(S.Reason, "<none>");

  // With no store certificate to offer, the choice itself is disabled.
  TfrmMain EmptyStore({}, Run);
  EXPECT_FALSE(EmptyStore.rbWindowsCert->isEnabled());
}

// "-V" pre-fills a store certificate: a remembered "certificate from file" choice gives way to it,
// and without a pre-filled certificate the remembered choice stays.
TEST_F(Dialog, PreFilledStoreCertificateWinsOverARememberedFile) {
  TSigningRun Run(nullptr);
  const std::vector<std::string> Store = {"Subject: Alice, Issuer: CA", "Subject: Bob, Issuer: Bob"};
  // Stored before the form is built, since the form takes up remembered choices in its
  // constructor, as the check right after it shows.
  QSettings("Quillet", "Quillet").setValue("certFromFile", true);
  TfrmMain Remembered(Store, Run);
  EXPECT_TRUE(Remembered.rbFileCert->isChecked());
  // An index of -1 means that no store certificate is pre-filled, so the remembered file choice
  // stands.
  Remembered.PreFill("/tmp/doc.pdf", "", {}, -1);
  EXPECT_TRUE(Remembered.Settings().UseFileCert);

  TfrmMain Form(Store, Run);
  // Index 1 is Bob's entry; the stored setting is still true here, so only the pre-fill can have
  // switched the choice.
  Form.PreFill("/tmp/doc.pdf", "", {}, 1);
  const TSigningSettings S = Form.Settings();
  EXPECT_FALSE(S.UseFileCert);
  EXPECT_TRUE(Form.rbWindowsCert->isChecked());
  EXPECT_EQ(S.StoreIndex, 1);
  // The settings file is shared by the suite: left in place, this key would start later forms with
  // the file choice.
  QSettings("Quillet", "Quillet").remove("certFromFile");
}

TEST_F(Dialog, SignsFromAPKCS12FileAndSaysSo) {
  if (!FHaveKey) GTEST_SKIP() << "openssl missing";
  // The source is copied because the destination is left blank and the result is written beside
  // the source, which must not be the test data folder.
  fs::copy_file(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf", FDir + "/doc.pdf",
                fs::copy_options::overwrite_existing);
  TSigningRun Run(nullptr);
  TfrmMain Form({}, Run);
  Form.show();
  Form.editSource->setText(QString::fromStdString(FDir + "/doc.pdf"));
  QTest::mouseClick(Form.rbFileCert, Qt::LeftButton);
  Form.editCert->setText(QString::fromStdString(FDir + "/signer.p12"));
  QTest::keyClicks(Form.editCertPassword, "secret");
  Form.cbSignatureType->setCurrentIndex(2);
  Form.editAuthorName->setText("Dialog Signer");
  WatchBoxes();
  // The click returns only when the run is over and its box is closed, so the results can be
  // checked at once.
  QTest::mouseClick(Form.btnOK, Qt::LeftButton);
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Finished: Signature succesfully"});
  // No destination was typed: the form shows the derived one, "doc.pdf" without its last four
  // characters plus "_signed.pdf".
  EXPECT_EQ(Form.editDest->text().toStdString(), FDir + "/doc_signed.pdf");
  EXPECT_EQ(Form.GetOutcome(), TRunOutcome::Succeeded);
  EXPECT_FALSE(Form.isVisible());
  const std::string Report = Shell("pdfsig " + FDir + "/doc_signed.pdf");
  EXPECT_NE(Report.find("Signature is Valid."), std::string::npos) << Report;
  // pdfsig prints the common name of the signer's certificate, here the CN given to openssl in
  // SetUpTestSuite.
  EXPECT_NE(Report.find("Dialog Signer"), std::string::npos);
  EXPECT_TRUE(NoWorkingFiles());
}

TEST_F(Dialog, WrongPasswordFailsWithTheRunsMessage) {
  if (!FHaveKey) GTEST_SKIP() << "openssl missing";
  TSigningRun Run(nullptr);
  TfrmMain Form({}, Run);
  Form.show();
  Form.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"));
  // The source lies in the test data folder, so the destination is given to keep any output out of
  // it.
  Form.editDest->setText(QString::fromStdString(FDir + "/wrong.pdf"));
  Form.rbFileCert->setChecked(true);
  Form.editCert->setText(QString::fromStdString(FDir + "/signer.p12"));
  Form.editCertPassword->setText("not the password");
  WatchBoxes();
  QTest::mouseClick(Form.btnOK, Qt::LeftButton);
  // Comparing the whole list also proves that exactly one box appeared.
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Fallo o cancelo el proceso de firmado"});
  EXPECT_FALSE(fs::exists(FDir + "/wrong.pdf"));
  EXPECT_TRUE(NoWorkingFiles());

  // A certificate file that is neither PEM nor PKCS#12 ends the run early: the dialog stays.
  Shell("openssl x509 -in " + FDir + "/c.pem -outform der -out " + FDir + "/c.der");
  // The same Run serves a second form, so a failed run must leave it usable.
  TfrmMain Again({}, Run);
  Again.show();
  Again.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"));
  Again.editDest->setText(QString::fromStdString(FDir + "/der.pdf"));
  Again.rbFileCert->setChecked(true);
  Again.editCert->setText(QString::fromStdString(FDir + "/c.der"));
  // Clears the first form's message, so the list below holds this run's alone.
  WatchBoxes();
  QTest::mouseClick(Again.btnOK, Qt::LeftButton);
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Failed to load certificate"});
  EXPECT_TRUE(Again.isVisible());
  EXPECT_FALSE(fs::exists(FDir + "/der.pdf"));
  EXPECT_TRUE(NoWorkingFiles());
}

TEST_F(Dialog, CancelMakesNoWorkingFile) {
  TSigningRun Run(nullptr);
  TfrmMain Form({}, Run);
  Form.show();
  QTest::mouseClick(Form.btnCancel, Qt::LeftButton);
  EXPECT_FALSE(Form.isVisible());
  // The window closes as it does after a success; the outcome is what tells the two apart.
  EXPECT_EQ(Form.GetOutcome(), TRunOutcome::EndedEarly);
  EXPECT_TRUE(NoWorkingFiles());
}

TEST_F(Dialog, UnreachableTimestampServerFailsTheRunAndWritesNothing) {
  if (!FHaveKey) GTEST_SKIP() << "openssl missing";
  // The hook below captures this by reference and is called during the click, so it is declared
  // before Run and outlives it.
  zq::TOmTimestampSetup Timestamps;
  TSigningHooks Hooks;
  Hooks.SetupWidgetFont = [](zq::TOmPDFSignature& ASignature, const std::string& AFont) {
    zq::SetupWidgetFont(ASignature, AFont);
  };
  Hooks.SetupTimestamp = [&](zq::TOmPDFPublicKeySecurityHandler& AHandler,
                             const zq::TOmTimestampOptions& AOptions) {
    Timestamps.Configure(AHandler, AOptions);
  };
  TSigningRun Run(nullptr, Hooks);
  // Two ways to fail without leaving the machine: the field's untouched default, which names no
  // host, and a loopback port where normally nothing listens, so the connection is refused at
  // once.
  for (const char* Server : {"http://", "http://127.0.0.1:1/tsa"}) {
    TfrmMain Form({}, Run);
    Form.show();
    Form.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"));
    Form.editDest->setText(QString::fromStdString(FDir + "/tsa.pdf"));
    Form.rbFileCert->setChecked(true);
    Form.editCert->setText(QString::fromStdString(FDir + "/signer.p12"));
    Form.editCertPassword->setText("secret");
    Form.cbSignatureType->setCurrentIndex(1);
    Form.cbFont->setCurrentIndex(2);
    Form.cbTimestamp->setChecked(true);
    Form.editTimestampServer->setText(Server);
    WatchBoxes();
    QTest::mouseClick(Form.btnOK, Qt::LeftButton);
    EXPECT_EQ(FBoxes, std::vector<std::string>{"Fallo o cancelo el proceso de firmado"}) << Server;
    // There is no fallback to a signature without the timestamp that was asked for.
    EXPECT_FALSE(fs::exists(FDir + "/tsa.pdf")) << Server;
    EXPECT_TRUE(NoWorkingFiles());
  }
}

namespace {

// The run of the dialog's binary with the widget font and the timestamp clients.
struct TRunWithTimestamps {
  // Members are destroyed in reverse order, so Run goes first, while the hooks and the timestamp
  // clients it may call still exist.
  zq::TOmTimestampSetup Timestamps;
  TSigningHooks Hooks;
  std::unique_ptr<TSigningRun> Run;
  TRunWithTimestamps() {
    Hooks.SetupWidgetFont = [](zq::TOmPDFSignature& ASignature, const std::string& AFont) {
      zq::SetupWidgetFont(ASignature, AFont);
    };
    // The hook holds the address of this object, so the object has to stay where it was built.
    Hooks.SetupTimestamp = [this](zq::TOmPDFPublicKeySecurityHandler& AHandler,
                                  const zq::TOmTimestampOptions& AOptions) {
      Timestamps.Configure(AHandler, AOptions);
    };
    // Made last, once both hooks are filled in.
    Run = std::make_unique<TSigningRun>(nullptr, Hooks);
  }
};

} // namespace

// Certificate names and field names come from outside: the lists show them with their control
// characters escaped, while the field chosen is still the file's own name.
TEST_F(Dialog, OutsideTextListedEscaped) {
  TSigningRun Run(nullptr);
  // The literal is split because a hex escape takes every hex digit that follows: "\x07Eve" in one
  // piece would be read as \x07E, a tilde, and then "ve".
  TfrmMain Form({"Subject: \x1B]0;pwned\x07"
                 "Eve, Issuer: CA"},
                Run);
  EXPECT_EQ(Form.comboCertificate->itemText(0).toStdString(), "Subject: \\x1B]0;pwned\\x07Eve, Issuer: CA");
  std::ifstream In(std::string(ZQ_TEST_DATA_DIR) + "/pdf/form_fields.pdf", std::ios::binary);
  std::string PDF((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const size_t At = PDF.find("/T (Manager)");
  // Replacing at npos would throw, so the test stops here if the field is not found.
  ASSERT_NE(At, std::string::npos);
  // Same length: the file's offsets hold.
  PDF.replace(At, 12, "/T (M\x1B[2J\x07r)");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the form opens it on the next line.
  std::ofstream(FDir + "/evil_name.pdf", std::ios::binary) << PDF;
  Form.editSource->setText(QString::fromStdString(FDir + "/evil_name.pdf"));
  // Setting the source is enough to fill the list: the entry for a new field, then the file's two
  // empty ones.
  ASSERT_EQ(Form.cbField->count(), 3);
  EXPECT_EQ(Form.cbField->itemText(1).toStdString(), "M\\x1B[2J\\x07r");
  Form.cbField->setCurrentIndex(1);
  // The escaped text would match no field in the file, so the form has to keep the raw name beside
  // the one it shows.
  EXPECT_EQ(Form.Settings().FieldName, "M\x1B[2J\x07r");
}

TEST_F(Dialog, EmptyFieldsOfTheSourceAreOffered) {
  if (!FHaveKey) GTEST_SKIP() << "openssl missing";
  TRunWithTimestamps R;
  TfrmMain Form({}, *R.Run);
  EXPECT_FALSE(Form.cbField->isEnabled());
  // The entry for a new field is present even without a source; with nothing else to choose from,
  // the list is disabled.
  EXPECT_EQ(Form.cbField->count(), 1);
  Form.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"));
  EXPECT_FALSE(Form.cbField->isEnabled());
  Form.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/form_fields.pdf"));
  ASSERT_EQ(Form.cbField->count(), 3);
  EXPECT_TRUE(Form.cbField->isEnabled());
  EXPECT_EQ(Form.cbField->itemText(0), "New signature field");
  EXPECT_EQ(Form.cbField->itemText(1), "Manager");
  // A field inside another is listed by its full name, parent and child joined by a period.
  EXPECT_EQ(Form.cbField->itemText(2), "parties.Employee");
  // The first entry stands for a new field and gives an empty name, not its label.
  EXPECT_EQ(Form.Settings().FieldName, "");
  Form.cbField->setCurrentIndex(2);
  EXPECT_EQ(Form.Settings().FieldName, "parties.Employee");
  EXPECT_EQ(Form.editTSAPassword->echoMode(), QLineEdit::Password);

  Form.show();
  Form.editDest->setText(QString::fromStdString(FDir + "/employee.pdf"));
  Form.rbFileCert->setChecked(true);
  Form.editCert->setText(QString::fromStdString(FDir + "/signer.p12"));
  Form.editCertPassword->setText("secret");
  // The two values are typed to see which of them reaches the settings file.
  Form.editTSAUser->setText("alice");
  Form.editTSAPassword->setText("tsa-s3cret");
  WatchBoxes();
  QTest::mouseClick(Form.btnOK, Qt::LeftButton);
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Finished: Signature succesfully"});
  const std::string P = Shell("pdfsig '" + FDir + "/employee.pdf'");
  EXPECT_NE(P.find("Signature Field Name: parties.Employee"), std::string::npos) << P;
  EXPECT_NE(P.find("Signature is Valid."), std::string::npos) << P;
  // The text spans two lines of pdfsig's report, which ties "not signed" to Manager: signing one
  // field leaves the other empty.
  EXPECT_NE(P.find("Signature Field Name: Manager\n  The signature form field is not signed."),
            std::string::npos)
      << P;
  // The account's user is remembered, its password never.
  const std::string Stored = Shell("cat '" + FDir + "/config/Quillet/Quillet.conf'");
  EXPECT_NE(Stored.find("alice"), std::string::npos) << Stored;
  EXPECT_EQ(Stored.find("tsa-s3cret"), std::string::npos) << Stored;
}

TEST_F(Dialog, CancelWhileTheTimestampIsAwaited) {
  if (!FHaveKey) GTEST_SKIP() << "openssl missing";
  // Declared first, so the server is still there when the form and the run are destroyed.
  zq::test::TLoopbackTSA Server;
  TRunWithTimestamps R;
  TfrmMain Form({}, *R.Run);
  Form.show();
  Form.editSource->setText(QString::fromStdString(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"));
  Form.editDest->setText(QString::fromStdString(FDir + "/cancelled.pdf"));
  Form.rbFileCert->setChecked(true);
  Form.editCert->setText(QString::fromStdString(FDir + "/signer.p12"));
  Form.editCertPassword->setText("secret");
  Form.cbTimestamp->setChecked(true);
  // The server never answers: only Cancel ends the wait before the run's minute-long time-out.
  Form.editTimestampServer->setText(QString::fromStdString(Server.URL("stall")));
  bool Cancelled = false;
  QTimer Press;
  // Runs while the click below is still waiting, so it can fire only if the wait for the server
  // keeps handling events. The flag makes it press Cancel once, though the timer goes on firing.
  QObject::connect(&Press, &QTimer::timeout, [&] {
    // The bar without a total is the wait for the timestamp server.
    if (auto* Progress = Form.findChild<QProgressDialog*>();
        Progress && Progress->maximum() == 0 && !Cancelled) {
      Progress->cancel();
      Cancelled = true;
    }
  });
  // Started before the click, which does not return until the run has ended.
  Press.start(20);
  WatchBoxes();
  QTest::mouseClick(Form.btnOK, Qt::LeftButton);
  // Without this check, a run that failed before reaching the server would show the same box and
  // seem to pass.
  EXPECT_TRUE(Cancelled);
  EXPECT_EQ(FBoxes, std::vector<std::string>{"Fallo o cancelo el proceso de firmado"});
  // The box has the same text for a failure and a cancel; only the client's error text shows that
  // it was not the time-out.
  EXPECT_NE(R.Timestamps.GetTSPClient().GetErrorText().find("cancelled"), std::string::npos)
      << R.Timestamps.GetTSPClient().GetErrorText();
  EXPECT_FALSE(fs::exists(FDir + "/cancelled.pdf"));
  EXPECT_TRUE(NoWorkingFiles());
}
