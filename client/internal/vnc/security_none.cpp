// Security type None: nothing to exchange.
#include "client/internal/vnc/security.h"

namespace qmesh::vnc {

namespace {
class SecurityNone : public SecurityType {
 public:
  uint8_t Number() const override { return kSecNone; }
  Result<bool> Run(ConnIO&, MsgWriter&) override { return true; }
};
}  // namespace

std::unique_ptr<SecurityType> NewSecurityNone() { return std::make_unique<SecurityNone>(); }

}  // namespace qmesh::vnc
