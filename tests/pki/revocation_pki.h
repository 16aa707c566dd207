#pragma once

// The revocation test material of make_revocation.sh.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/ZQStreams.h"
#include "common/ZQUtils.h"
#include "pki/ZQX509.h"

namespace zq::test {

// The material, made by the build (make_revocation.sh) and only read by the tests.
inline std::string RevocationDir() { return ZQ_REVOCATION_DIR; }

// A directory of this process for the files a test writes, removed when the process ends.
inline const std::string& ScratchDir() {
  struct TDir {
    std::string Path;
    TDir() {
      char Template[] = "/tmp/qlt-revo-XXXXXX";
      if (!mkdtemp(Template)) throw std::runtime_error("mkdtemp");
      Path = Template;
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
