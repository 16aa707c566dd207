#pragma once

// Shared pieces of the CMS tests: test files, a scratch folder, running the openssl CLI, and
// certificate storages filled from the PKCS#12 files that openssl made.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/ZQUtils.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQPKCS12.h"
#include "pki/ZQX509.h"

namespace zq::cmstest {

inline std::string DataPath(const std::string& AName) {
  return std::string(ZQ_TEST_DATA_DIR) + "/cms/" + AName;
}

inline TBytes ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

inline void WriteFile(const std::string& APath, TByteSpan ABytes) {
  std::ofstream Out(APath, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// A scratch folder removed with its contents.
class TScratch {
public:
  TScratch() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "qlt-cms-XXXXXX").string();
    if (!::mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TScratch() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  std::string operator/(const std::string& AName) const { return FPath + "/" + AName; }

private:
  std::string FPath;
};

// Runs a shell command (test-controlled text only); its exit status, its output in AOutput.
inline int RunShell(const std::string& ACommand, std::string* AOutput = nullptr) {
  FILE* Pipe = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!Pipe) return -1;
  std::string Text;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, Pipe)) > 0) Text.append(Buf, N);
  const int Status = ::pclose(Pipe);
  if (AOutput) *AOutput = Text;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// The DER inside the first PEM block of a file.
inline TBytes PEMBody(const std::string& APath) {
  const TBytes File = ReadFile(APath);
  std::string Text(File.begin(), File.end());
  const size_t Begin = Text.find('\n', Text.find("-----BEGIN"));
  const size_t End = Text.find("-----END");
  return Base64Decode(Text.substr(Begin + 1, End - Begin - 1));
}

// The certificate of a PKCS#12 file with its key, then the file's other certificates.
inline void AddPFX(TOmCustomCertStorage& AStorage, const std::string& AName,
                   const std::string& APassword = "test") {
  const TBytes File = ReadFile(DataPath(AName));
  TOmX509Certificate Signer;
  if (Signer.LoadFromBufferPFX(File, APassword) != 0) throw std::runtime_error("cannot load " + AName);
  AStorage.Add(&Signer, true);
  TOmPKCS12Message Message;
  Message.SetPassword(APassword);
  if (Message.LoadFromBuffer(File) != 0) throw std::runtime_error("cannot read " + AName);
  for (const TBytes& DER : Message.GetCertificates()) {
    TOmX509Certificate Cert;
    Cert.LoadFromBuffer(DER);
    if (!Cert.Equals(Signer)) AStorage.Add(&Cert, false);
  }
}

inline std::unique_ptr<TOmMemoryCertStorage> StorageFromPFX(const std::string& AName) {
  auto Storage = std::make_unique<TOmMemoryCertStorage>();
  AddPFX(*Storage, AName);
  return Storage;
}

} // namespace zq::cmstest
