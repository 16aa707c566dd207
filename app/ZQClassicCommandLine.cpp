#include "app/ZQClassicCommandLine.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ZQStrUtils.h"

namespace zq::app {

namespace {

// Moves AFrom to ATo unless ATo exists (renameat2 with RENAME_NOREPLACE, or link and unlink
// where the file system lacks it).
bool MoveWithoutReplacing(const std::string& AFrom, const std::string& ATo) {
  if (::syscall(SYS_renameat2, AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(AFrom.c_str(), ATo.c_str()) != 0) return false;
  ::unlink(AFrom.c_str());
  return true;
}

bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

// Moves a TEMP input back to its name on every way out.
class TMoveBack {
public:
  explicit TMoveBack(const std::string& AName) : FName(AName) {}
  ~TMoveBack() {
    if (!FName.empty()) MoveWithoutReplacing(FName + ".pdf", FName);
  }
  TMoveBack(const TMoveBack&) = delete;
  TMoveBack& operator=(const TMoveBack&) = delete;

private:
  std::string FName;
};

} // namespace

TClassicArguments ScanClassicArguments(const std::vector<std::string>& AArgs,
                                       const std::vector<std::string>& ACertificateEntries) {
  TClassicArguments R;
  // N counts the arguments without the program's path, and the positions examined on their own
  // are 0 to N-1: the last argument is only ever the value of the option before it.
  const size_t N = AArgs.empty() ? 0 : AArgs.size() - 1;
  // A position beyond the last reads as an empty string.
  auto Arg = [&](size_t AIndex) { return AIndex < AArgs.size() ? AArgs[AIndex] : std::string(); };
  for (size_t I = 0; I < N; ++I) {
    const std::string Original = Arg(I);
    const std::string Parametro = UpperCase(Original);
    // A source is a path with a directory part: a .pdf file, or a TEMP file handed over by a
    // calling system.
    const size_t Slash = Original.rfind('/');
    if (Slash != std::string::npos) {
      if (Parametro.substr(Slash + 1) == "TEMP") {
        if (MoveWithoutReplacing(Original, Original + ".pdf")) {
          if (R.Renamed.empty()) R.Renamed = Original;
          R.Source = Original + ".pdf";
        } else if (R.RenameFailure.empty()) {
          // Never sign a stale TEMP.pdf left by an earlier call.
          R.RenameFailure = "Cannot move " + Original + " to " + Original + ".pdf: " + std::strerror(errno);
        }
      } else if (EndsWith(Parametro, ".PDF")) {
        R.Source = Original;
      }
    }
    if (Parametro == "KST") {
      ++I;
    } else if (Parametro == "-I") {
      R.Source = Arg(++I);
    } else if (Parametro == "-D") {
      R.Dest = Arg(++I);
    } else if (Parametro == "-R") {
      R.Reasons.push_back(Arg(++I));
    } else if (Parametro == "-KA") {
      const std::string Alias = UpperCase(Arg(++I));
      for (size_t J = 0; !Alias.empty() && J < ACertificateEntries.size(); ++J)
        if (UpperCase(ACertificateEntries[J]).find(Alias) != std::string::npos) {
          R.Alias = Alias;
          R.SelectedCertificate = static_cast<int>(J);
          break;
        }
      if (R.SelectedCertificate < 0) R.AliasFound = false;
    } else if (Parametro == "-V") {
      R.ShowDialog = true;
    }
  }
  return R;
}

int RunClassic(const std::vector<std::string>& AArgs, const std::vector<std::string>& ACertificateEntries,
               TSigningRun& ARun, IClassicFrontEnd& AFrontEnd) {
  // Fewer than two arguments besides the program's path: the empty dialog.
  if (AArgs.size() < 3) {
    TClassicArguments None;
    return AFrontEnd.ShowDialog(None, false) == TRunOutcome::Succeeded ? 0 : 1;
  }
  const TClassicArguments Args = ScanClassicArguments(AArgs, ACertificateEntries);
  const TMoveBack MoveBack(Args.Renamed);
  if (!Args.RenameFailure.empty()) {
    AFrontEnd.ErrorBox(Args.RenameFailure);
    return 1;
  }
  if (Args.Source.empty()) {
    AFrontEnd.ErrorBox(kMsgNoSource);
    return 1;
  }
  if (ACertificateEntries.empty()) {
    AFrontEnd.ErrorBox(kMsgNoCertificates);
    return 1;
  }
  if (!Args.AliasFound) {
    AFrontEnd.ErrorBox(kMsgNoAlias);
    return 1;
  }
  if (Args.ShowDialog) return AFrontEnd.ShowDialog(Args, true) == TRunOutcome::Succeeded ? 0 : 1;

  TSigningSettings Settings;
  Settings.Source = Args.Source;
  Settings.Dest = Args.Dest;
  if (!Args.Reasons.empty()) Settings.Reason = Args.Reasons.back();
  Settings.StoreIndex = Args.SelectedCertificate < 0 ? 0 : Args.SelectedCertificate;
  return ARun.Execute(Settings, false, Args.Alias, AFrontEnd).Outcome == TRunOutcome::Succeeded ? 0 : 1;
}

} // namespace zq::app
