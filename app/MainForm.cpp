/*
 * Builds the signing dialog in code, gathers its fields into a TSigningSettings and hands that to
 * the TSigningRun given at construction. The run calls back into the form for messages and
 * progress, and its outcome decides whether the dialog closes. Choices are kept in QSettings
 * between sessions: they are loaded at the end of the constructor and saved when OK is clicked.
 * PreFill must come after construction, so that values from the command line replace the
 * remembered ones.
 */
#include "app/MainForm.h"

#include "app/ZQWidgetFont.h"
#include "common/ZQEncoding.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include <algorithm>
#include <initializer_list>

#include <iostream>

namespace zq::app {

namespace {

QString Q(const std::string& AText) { return QString::fromStdString(AText); }
std::string S(const QString& AText) { return AText.toStdString(); }

// Creates a child at a fixed place; the coordinates are relative to AParent. The parent goes last
// to the widget's constructor, after its text if there is one, and owns the widget, so nothing
// here is deleted by hand.
template <class TWidget, class... TArgs>
TWidget* Place(QWidget* AParent, int ALeft, int ATop, int AWidth, int AHeight, TArgs&&... AArgs) {
  auto* W = new TWidget(std::forward<TArgs>(AArgs)..., AParent);
  W->setGeometry(ALeft, ATop, AWidth, AHeight);
  return W;
}

QLabel* Label(QWidget* AParent, int ALeft, int ATop, const char* AText) {
  auto* L = new QLabel(QString::fromUtf8(AText), AParent);
  L->move(ALeft, ATop);
  L->adjustSize();
  return L;
}

// The folder the file dialogs open in: the one of the last source, else the current one.
QString StartFolder() { return QSettings("Quillet", "Quillet").value("folder", ".").toString(); }

const char* const kPDFFilter = "PDF document (*.pdf);;All files (*)";
const char* const kCertFilter = "PKCS#12 certificates (*.pfx *.p12);;PEM files (*.pem);;All files (*)";

// The first entry of the field list: a new field with a generated name.
const char* const kNewField = "New signature field";

// The digests offered, in list order.
const std::pair<const char*, int32_t> kHashes[] = {{"SHA-256", ZQ_ALGORITHM_DGST_SHA256},
                                                   {"SHA-384", ZQ_ALGORITHM_DGST_SHA384},
                                                   {"SHA-512", ZQ_ALGORITHM_DGST_SHA512},
                                                   {"SHA-1", ZQ_ALGORITHM_DGST_SHA1}};

} // namespace

// The order matters at the end: the lists are filled first, because LoadRememberedChoices checks
// the stored certificate index against the list's length and looks up the stored digest among the
// items.
TfrmMain::TfrmMain(const std::vector<std::string>& ACertificateEntries, TSigningRun& ARun, QWidget* AParent)
    : QDialog(AParent), FRun(ARun) {
  setWindowTitle("Quillet");
  // The form's metrics were made for an 8-point interface font; keep texts inside their boxes.
  QFont Small = font();
  Small.setPointSizeF(8.5);
  // Set before the first child is made, because Label and the adjustSize calls below measure their
  // texts with the font inherited at that moment.
  setFont(Small);
  // The layout of the form, with the digest and PAdES rows added below the timestamp server.
  setFixedSize(405, 678);

  Label(this, 8, 8, "Source PDF file:");
  editSource = Place<QLineEdit>(this, 8, 24, 305, 21);
  btnBrowseSource = Place<QPushButton>(this, 320, 24, 75, 25, "Browse...");
  Label(this, 8, 56, "Destination PDF file:");
  editDest = Place<QLineEdit>(this, 8, 72, 305, 21);
  btnBrowseDest = Place<QPushButton>(this, 320, 72, 75, 25, "Browse...");

  gbSigProps = Place<QGroupBox>(this, 8, 104, 385, 535, "Signature properties");
  rbFileCert = Place<QRadioButton>(gbSigProps, 16, 20, 161, 17, "Use certificate from file:");
  editCert = Place<QLineEdit>(gbSigProps, 32, 40, 257, 21);
  btnBrowseCert = Place<QPushButton>(gbSigProps, 296, 40, 75, 25, "Browse...");
  Label(gbSigProps, 32, 72, "Certificate password:");
  editCertPassword = Place<QLineEdit>(gbSigProps, 32, 88, 121, 21);
  editCertPassword->setEchoMode(QLineEdit::Password);
  rbWindowsCert =
      Place<QRadioButton>(gbSigProps, 16, 116, 305, 17, "Use certificate from System Certificate storage:");
  // Both radio buttons have the group box as parent, which makes them exclusive: checking one
  // unchecks the other. The store is the choice until a remembered one or PreFill changes it.
  rbWindowsCert->setChecked(true);
  comboCertificate = Place<QComboBox>(gbSigProps, 32, 136, 337, 21);
  Label(gbSigProps, 16, 168, "Signature type:");
  cbSignatureType = Place<QComboBox>(gbSigProps, 16, 184, 353, 21);
  for (const char* Item : kSignatureTypes) cbSignatureType->addItem(Item);
  Label(gbSigProps, 16, 212, "Signature field:");
  cbField = Place<QComboBox>(gbSigProps, 16, 228, 353, 21);
  Label(gbSigProps, 16, 260, "Widget font and encoding:");
  cbFont = Place<QComboBox>(gbSigProps, 16, 276, 353, 21);
  for (const std::string& Item : WidgetFontNames()) cbFont->addItem(Q(Item));
  // Adding items selects the first one; this takes the selection back, so Settings reports an
  // empty font name until the user picks one.
  cbFont->setCurrentIndex(-1);
  Label(gbSigProps, 16, 300, "Author's name:");
  editAuthorName = Place<QLineEdit>(gbSigProps, 16, 316, 249, 21);
  Label(gbSigProps, 16, 348, "Reason for signing:");
  cbReason = Place<QComboBox>(gbSigProps, 16, 364, 353, 21);
  cbReason->setEditable(true);
  for (const char* Item : kReasons) cbReason->addItem(Item);
  // Clearing the index also clears the edit line, so the text for "no reason" has to be set after
  // it.
  cbReason->setCurrentIndex(-1);
  cbReason->setEditText(kNoReason);
  cbTimestamp = Place<QCheckBox>(gbSigProps, 16, 396, 353, 17, "Request a timestamp from TSA server:");
  editTimestampServer = Place<QLineEdit>(gbSigProps, 32, 420, 337, 21);
  editTimestampServer->setText("http://");
  // The server's account, for services that need HTTP basic authentication.
  Label(gbSigProps, 32, 450, "User:");
  editTSAUser = Place<QLineEdit>(gbSigProps, 68, 448, 117, 21);
  Label(gbSigProps, 194, 450, "Password:");
  editTSAPassword = Place<QLineEdit>(gbSigProps, 252, 448, 117, 21);
  editTSAPassword->setEchoMode(QLineEdit::Password);
  Label(gbSigProps, 16, 476, "Signature digest:");
  cbHash = Place<QComboBox>(gbSigProps, 16, 492, 161, 21);
  // The algorithm number travels as item data. Settings and the stored choice use that number, not
  // the list position, so the list can be reordered without changing their meaning.
  for (const auto& [Name, Alg] : kHashes) cbHash->addItem(Name, Alg);
  cbPAdES = Place<QCheckBox>(gbSigProps, 192, 494, 177, 17, "PAdES signature (CAdES)");

  // These captions were placed with guessed widths; sizing them to their text keeps a longer one
  // from being cut off.
  for (QWidget* W : std::initializer_list<QWidget*>{rbFileCert, rbWindowsCert, cbTimestamp, cbPAdES})
    W->adjustSize();

  btnOK = Place<QPushButton>(this, 128, 644, 75, 25, "OK");
  btnCancel = Place<QPushButton>(this, 208, 644, 75, 25, "Cancel");
  btnOK->setDefault(true);

  connect(btnBrowseSource, &QPushButton::clicked, this, [this] { btnBrowseSourceClick(); });
  connect(btnBrowseDest, &QPushButton::clicked, this, [this] { btnBrowseDestClick(); });
  connect(btnBrowseCert, &QPushButton::clicked, this, [this] { btnBrowseCertClick(); });
  connect(comboCertificate, &QComboBox::currentIndexChanged, this, [this] { comboCertificateChange(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  // textChanged fires for typing as well as for setText, so Browse and PreFill refresh the field
  // list without calling ListFields themselves.
  connect(editSource, &QLineEdit::textChanged, this, [this] { ListFields(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // FormCreate: the first signature type, the store's certificates.
  cbSignatureType->setCurrentIndex(0);
  ListFields();
  PopulateCertList(ACertificateEntries);
  LoadRememberedChoices();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::PopulateCertList(const std::vector<std::string>& AEntries) {
  // With an empty store the option cannot be picked and only a certificate file is left.
  rbWindowsCert->setEnabled(!AEntries.empty());
  // Certificate names are outside text: shown with their control characters escaped.
  for (const std::string& Entry : AEntries) comboCertificate->addItem(Q(EscapeControlChars(Entry)));
  comboCertificate->setCurrentIndex(-1);
}

// Offers the empty signature fields of the source document. It runs on each change of the source
// text, so a half-typed path that names no file just gives the single "new field" entry. The count
// test lets the first call fill the list even though the text may already equal FFieldsOf.
void TfrmMain::ListFields() {
  const QString Source = editSource->text();
  if (Source == FFieldsOf && cbField->count() > 0) return;
  FFieldsOf = Source;
  cbField->clear();
  // Each item carries the real field name as data, because the visible text may be escaped. The
  // new-field entry carries an empty string, and that is how Settings passes the choice on.
  cbField->addItem(kNewField, QString());
  if (QFileInfo(Source).isFile())
    for (const std::string& Name : ListEmptySignatureFields(S(Source)))
      cbField->addItem(Q(EscapeControlChars(Name)), Q(Name));
  // A choice only when the document has empty fields to offer.
  cbField->setEnabled(cbField->count() > 1);
  cbField->setCurrentIndex(0);
}

// Setting the source also lists its fields. Every reason is added to the list and selected in
// turn, so with several the last one stays selected. An ACertificate of -1, or one past the end of
// the list, leaves the remembered certificate choice alone.
void TfrmMain::PreFill(const std::string& ASource, const std::string& ADest,
                       const std::vector<std::string>& AReasons, int ACertificate) {
  editSource->setText(Q(ASource));
  editDest->setText(Q(ADest));
  for (const std::string& Reason : AReasons) {
    cbReason->addItem(Q(Reason));
    cbReason->setCurrentIndex(cbReason->count() - 1);
  }
  // The command line chose a store certificate: that choice wins over a remembered one, the
  // certificate file included.
  if (ACertificate >= 0 && ACertificate < comboCertificate->count()) {
    comboCertificate->setCurrentIndex(ACertificate);
    rbWindowsCert->setChecked(true);
  }
}

TSigningSettings TfrmMain::Settings() const {
  TSigningSettings Out;
  Out.Source = S(editSource->text());
  Out.Dest = S(editDest->text());
  Out.UseFileCert = rbFileCert->isChecked();
  Out.CertFile = S(editCert->text());
  // Passwords are passed on as UTF-8 bytes with their length.
  const QByteArray Password = editCertPassword->text().toUtf8();
  Out.CertPassword.assign(Password.constData(), static_cast<size_t>(Password.size()));
  // The index is -1 when a certificate file is used, even if an entry is still selected in the
  // list, and also when nothing is selected.
  Out.StoreIndex = rbWindowsCert->isChecked() ? comboCertificate->currentIndex() : -1;
  Out.SignatureType = cbSignatureType->currentIndex();
  Out.Font = S(cbFont->currentText());
  Out.AuthorName = S(editAuthorName->text());
  Out.Reason = S(cbReason->currentText());
  Out.Timestamp = cbTimestamp->isChecked();
  Out.TimestampServer = S(editTimestampServer->text());
  Out.TimestampUser = S(editTSAUser->text());
  const QByteArray TSAPassword = editTSAPassword->text().toUtf8();
  Out.TimestampPassword.assign(TSAPassword.constData(), static_cast<size_t>(TSAPassword.size()));
  // Read from the item data, not the text: empty means a new field.
  Out.FieldName = S(cbField->currentData().toString());
  Out.HashAlgorithm = cbHash->currentData().toInt();
  Out.PAdES = cbPAdES->isChecked();
  return Out;
}

// The settings are copied before the run starts, so edits made while Progress handles events do
// not reach it. The choices are saved before the run too and are kept even if it fails. The run
// may settle on another destination, which is shown in the form.
void TfrmMain::btnOKClick() {
  const TSigningSettings Run = Settings();
  RememberChoices();
  const TRunResult Result = FRun.Execute(Run, FVisualizar, FAlias, *this);
  editDest->setText(Q(Result.Destination));
  FOutcome = Result.Outcome;
  // The dialog exists only if the run reported progress while the form was visible. deleteLater
  // leaves the deletion to the event loop, and clearing the pointer makes Progress build a fresh
  // dialog for the next run, which is possible after an early end.
  if (FProgress) {
    FProgress->close();
    FProgress->deleteLater();
    FProgress = nullptr;
  }
  // A run that got past its early ends closes the dialog, whatever its outcome.
  if (Result.Outcome != TRunOutcome::EndedEarly) accept();
}

void TfrmMain::btnBrowseSourceClick() {
  const QString Name = QFileDialog::getOpenFileName(this, QString(), StartFolder(), kPDFFilter);
  if (!Name.isEmpty()) editSource->setText(Name);
}

void TfrmMain::btnBrowseDestClick() {
  QString Name = QFileDialog::getSaveFileName(this, QString(), StartFolder(), kPDFFilter);
  if (Name.isEmpty()) return;
  if (QFileInfo(Name).suffix().isEmpty()) Name += ".pdf";
  editDest->setText(Name);
}

void TfrmMain::btnBrowseCertClick() {
  const QString Name = QFileDialog::getOpenFileName(this, QString(), StartFolder(), kCertFilter);
  if (!Name.isEmpty()) editCert->setText(Name);
}

void TfrmMain::comboCertificateChange() {
  if (comboCertificate->currentIndex() < 0) rbWindowsCert->setChecked(false);
}

// With FVisualizar off and the form not shown, the text goes to standard output, so a run without
// a window does not stop at a message box waiting for a click.
void TfrmMain::ErrorBox(const std::string& AText) {
  if (!FVisualizar && !isVisible()) {
    OutputLine(AText);
    return;
  }
  QMessageBox::critical(this, "Quillet", Q(AText));
}

void TfrmMain::InformationBox(const std::string& AText) {
  QMessageBox::information(this, "Quillet", Q(AText));
}

void TfrmMain::OutputLine(const std::string& AText) { std::cout << AText << std::endl; }

// Called by the run while it works. When the form is hidden it does nothing and leaves ACancel as
// it was. The progress dialog is made on the first call and, with a minimum duration of 300
// milliseconds, does not flash up for short runs.
void TfrmMain::Progress(int64_t ADone, int64_t ATotal, bool& ACancel) {
  if (!isVisible()) return;
  if (!FProgress) {
    FProgress = new QProgressDialog("Signing...", "Cancel", 0, 100, this);
    FProgress->setWindowModality(Qt::WindowModal);
    FProgress->setMinimumDuration(300);
  }
  // Without a total (waiting for the timestamp server) the bar only shows that work goes on.
  if (ATotal > 0) {
    FProgress->setRange(0, 100);
    // The share is scaled to percent in 64-bit integers, rounded down: 512 of 2048 bytes gives 25,
    // 2047 of 2048 gives 99.
    FProgress->setValue(static_cast<int>(ADone * 100 / ATotal));
  } else {
    // A range of 0 to 0 is Qt's busy indicator. The other branch sets 0 to 100 again, so the two
    // kinds of report can alternate within a run.
    FProgress->setRange(0, 0);
  }
  // The click handler is still inside Execute, so events have to be handled here for the bar to
  // repaint and a click on Cancel to arrive. ACancel is only ever set, so a cancel already noted
  // by the caller is not undone.
  QApplication::processEvents();
  if (FProgress->wasCanceled()) ACancel = true;
}

// The last folder, certificate choice and options; never the password.
void TfrmMain::LoadRememberedChoices() {
  QSettings Stored("Quillet", "Quillet");
  if (Stored.value("certFromFile", false).toBool()) rbFileCert->setChecked(true);
  editCert->setText(Stored.value("certFile").toString());
  const int Certificate = Stored.value("storeCertificate", -1).toInt();
  // The store may have shrunk since the index was saved: a stored 5 with three entries leaves the
  // list without a selection.
  if (Certificate >= 0 && Certificate < comboCertificate->count())
    comboCertificate->setCurrentIndex(Certificate);
  // A value outside 0 to 2 is moved to the nearer end, so a signature type is always selected.
  cbSignatureType->setCurrentIndex(std::clamp(Stored.value("signatureType", 0).toInt(), 0, 2));
  cbFont->setCurrentIndex(Stored.value("font", -1).toInt());
  editAuthorName->setText(Stored.value("author").toString());
  editTimestampServer->setText(Stored.value("tsa", "http://").toString());
  editTSAUser->setText(Stored.value("tsaUser").toString());
  // findData gives -1 for an algorithm that is not offered, and max turns that into the first
  // entry, SHA-256.
  cbHash->setCurrentIndex(
      std::max(0, cbHash->findData(Stored.value("hash", ZQ_ALGORITHM_DGST_SHA256).toInt())));
  cbPAdES->setChecked(Stored.value("pades", false).toBool());
}

// Uses the same keys as LoadRememberedChoices; a key changed in one must be changed in the other.
// The reason and the timestamp checkbox are not stored, so a new dialog starts with them at the
// constructor's values.
void TfrmMain::RememberChoices() const {
  QSettings Stored("Quillet", "Quillet");
  Stored.setValue("certFromFile", rbFileCert->isChecked());
  Stored.setValue("certFile", editCert->text());
  Stored.setValue("storeCertificate", comboCertificate->currentIndex());
  Stored.setValue("signatureType", cbSignatureType->currentIndex());
  Stored.setValue("font", cbFont->currentIndex());
  Stored.setValue("author", editAuthorName->text());
  Stored.setValue("tsa", editTimestampServer->text());
  Stored.setValue("tsaUser", editTSAUser->text());
  Stored.setValue("hash", cbHash->currentData());
  Stored.setValue("pades", cbPAdES->isChecked());
  // Stored as an absolute path, so StartFolder finds it from any working directory. With an empty
  // source the earlier folder is kept.
  if (!editSource->text().isEmpty()) Stored.setValue("folder", QFileInfo(editSource->text()).absolutePath());
}

} // namespace zq::app
