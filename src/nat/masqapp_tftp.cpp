// The TFTP gateway. The server's first reply comes from a port the request
// never named; the client's entry is opened to every remote port of the
// server instead of following a child. A LAN server behind a forward
// answers from its own port and needs nothing.
#include "nat/masqapp_tftp.h"

#include "nat/ipmasq_entry.h"
#include "nat/masqapp.h"

namespace {
constexpr masqapp_ports kTftpPorts[] = {{69, 0}, {0, 0}};
}  // namespace

int masqapp_tftp_bind(masqapp*, ipmasqentry* e) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  if (!(e->flags.load() & IPMASQ_F_INBOUND)) ipmasq_set_dstport(e, 0);
  return 0;
}

masqapp masqapp_tftp_struct = {
    .next = nullptr,
    .name = "tftp",
    .protocol = IPM_PROTO_UDP,
    .ports = kTftpPorts,
    .bind = masqapp_tftp_bind,
};
