#pragma once

// The revocation test material of make_revocation.sh, made once per test process in a temporary
// directory and removed when the process ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/ZQStreams.h"
#include "common/ZQUtils.h"
#include "pki/ZQX509.h"

namespace zq::test {

inline const std::string& RevocationDir() {
  struct TDir {
    std::string Path;
    TDir() {
      char Template[] = "/tmp/qlt-revo-XXXXXX";
      if (!mkdtemp(Template)) throw std::runtime_error("mkdtemp");
      Path = Template;
      const std::string Command = "sh '" ZQ_PKI_TEST_DIR "/make_revocation.sh' '" + Path + "'";
      if (std::system(Command.c_str()) != 0) throw std::runtime_error("make_revocation.sh failed");
    }
    ~TDir() { std::filesystem::remove_all(Path); }
  };
  static const TDir Dir;
  return Dir.Path;
}

inline std::string RevocationFile(const std::string& AName) { return RevocationDir() + "/" + AName; }
inline TBytes ReadRevocationFile(const std::string& AName) { return ReadFileBytes(RevocationFile(AName)); }

// A certificate of the material, by its base name ("rsa-ca").
inline void LoadRevocationCert(TOmX509Certificate& ACert, const std::string& AName) {
  ACert.LoadFromBuffer(ReadRevocationFile(AName + ".der"));
}

} // namespace zq::test
