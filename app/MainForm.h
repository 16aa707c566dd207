#pragma once

// The signing dialog "Quillet": source and destination, the certificate (a PKCS#12/PEM file
// with its password, or the user's store), the kind of signature, the signature field (a new one
// or an empty field of the document), the widget font, author, reason, timestamp server with its
// account, digest and PAdES form; OK runs the signing run, whose messages
// become message boxes.

#include <QDialog>

#include <string>
#include <vector>

#include "app/ZQSigningRun.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QProgressDialog;

namespace zq::app {

class TfrmMain : public QDialog, public ISigningReporter {
public:
  // ACertificateEntries: the store's list entries, in store order. ARun must outlive the dialog.
  TfrmMain(const std::vector<std::string>& ACertificateEntries, TSigningRun& ARun,
           QWidget* AParent = nullptr);
  ~TfrmMain() override;

  // The run's set-up as the controls show it.
  TSigningSettings Settings() const;
  // Fills the controls from the classic command line (-V).
  void PreFill(const std::string& ASource, const std::string& ADest, const std::vector<std::string>& AReasons,
               int ACertificate);

  bool GetVisualizar() const noexcept { return FVisualizar; }
  void SetVisualizar(bool AValue) noexcept { FVisualizar = AValue; }
  const std::string& GetAlias() const noexcept { return FAlias; }
  void SetAlias(std::string AValue) { FAlias = std::move(AValue); }
  // The outcome of the last run (EndedEarly when none ran).
  TRunOutcome GetOutcome() const noexcept { return FOutcome; }

  // The signing run, as OK does it.
  void btnOKClick();

  // ISigningReporter: message boxes, or lines on standard output for an unattended run.
  void ErrorBox(const std::string& AText) override;
  void InformationBox(const std::string& AText) override;
  void OutputLine(const std::string& AText) override;
  void Progress(int64_t ADone, int64_t ATotal, bool& ACancel) override;

  // The controls, named as in the form's description (tests drive them).
  QLineEdit* editSource;
  QLineEdit* editDest;
  QPushButton* btnBrowseSource;
  QPushButton* btnBrowseDest;
  QGroupBox* gbSigProps;
  QRadioButton* rbFileCert;
  QLineEdit* editCert;
  QPushButton* btnBrowseCert;
  QLineEdit* editCertPassword;
  QRadioButton* rbWindowsCert;
  QComboBox* comboCertificate;
  QComboBox* cbSignatureType;
  // "New signature field", then the document's empty signature fields.
  QComboBox* cbField;
  QComboBox* cbFont;
  QLineEdit* editAuthorName;
  QComboBox* cbReason;
  QCheckBox* cbTimestamp;
  QLineEdit* editTimestampServer;
  QLineEdit* editTSAUser;
  QLineEdit* editTSAPassword;
  QComboBox* cbHash;
  QCheckBox* cbPAdES;
  QPushButton* btnOK;
  QPushButton* btnCancel;

private:
  void PopulateCertList(const std::vector<std::string>& AEntries);
  void btnBrowseSourceClick();
  void btnBrowseDestClick();
  void btnBrowseCertClick();
  void comboCertificateChange();
  void LoadRememberedChoices();
  // Fills the field list from the source document.
  void ListFields();
  void RememberChoices() const;

  TSigningRun& FRun;
  bool FVisualizar = true;
  std::string FAlias;
  TRunOutcome FOutcome = TRunOutcome::EndedEarly;
  QProgressDialog* FProgress = nullptr;
  QString FFieldsOf;
};

} // namespace zq::app
