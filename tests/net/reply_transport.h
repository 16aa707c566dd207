#pragma once

// A transport for client tests without sockets: it answers with a reply the test sets, and never
// waits (so it never asks the cancel check itself).

#include <algorithm>
#include <cstring>
#include <string>

#include "net/ZQHTTPSClient.h"

namespace zq::test {

class TReplyTransport : public TOmHTTPTransport {
public:
  explicit TReplyTransport(std::string AReply = {}) : FReply(std::move(AReply)) {}
  void Open(const std::string&, uint16_t, bool, int, TOmDeadline) override { FActive = true; }
  void Send(TByteSpan, int, TOmDeadline) override {}
  size_t Receive(uint8_t* ABuffer, size_t ASize, int, TOmDeadline) override {
    const size_t N = std::min(ASize, FReply.size() - FPos);
    std::memcpy(ABuffer, FReply.data() + FPos, N);
    FPos += N;
    return N;
  }
  void Close() noexcept override { FActive = false; }
  bool Active() const noexcept override { return FActive; }

protected:
  void SetReply(std::string AReply) {
    FReply = std::move(AReply);
    FPos = 0;
  }

private:
  std::string FReply;
  size_t FPos = 0;
  bool FActive = false;
};

} // namespace zq::test
